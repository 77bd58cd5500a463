// Test media: H.264 frames from OpenH264 for a synthetic picture, packetized per RFC 6184
// (single NAL unit and FU-A packets), and Opus packets of a tone.
#pragma once

#include <opus/opus.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rtc/rtp.hpp"

namespace velmora::rtc::testing {

// Owns an OpenH264 encoder and one reusable picture buffer. The frame counter drives both the
// picture content and the timestamp, so the input sequence is the same on each run.
class H264Source {
 public:
  H264Source(int width, int height, int bitrate = 1'000'000) : w_(width), h_(height) {
    WelsCreateSVCEncoder(&enc_);
    SEncParamBase p{};
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.fMaxFrameRate = 30;
    p.iPicWidth = w_;
    p.iPicHeight = h_;
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_BITRATE_MODE;
    enc_->Initialize(&p);
    int fmt = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    // I420 takes a full-size luma plane and two quarter-size chroma planes: 640x480 needs 307200 *
    // 3 / 2 = 460800 bytes. The plane offsets and strides assume even dimensions.
    yuv_.resize(static_cast<std::size_t>(w_ * h_ * 3 / 2));
  }
  ~H264Source() {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  // A copy would hold the same encoder pointer and destroy it a second time.
  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  // The NAL units (without start codes) of the next frame.
  std::vector<std::vector<std::uint8_t>> next_frame() {
    // A diagonal gradient that shifts by 4 levels per frame and wraps at 256, so successive
    // pictures differ and the encoder has something to code.
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        yuv_[static_cast<std::size_t>(y * w_ + x)] = std::uint8_t(x + y + frame_ * 4);
    std::fill(yuv_.begin() + w_ * h_, yuv_.end(), std::uint8_t(128 + frame_ % 64));
    SSourcePicture pic{};
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = w_ / 2;
    pic.pData[0] = yuv_.data();
    pic.pData[1] = yuv_.data() + w_ * h_;
    pic.pData[2] = pic.pData[1] + w_ * h_ / 4;
    pic.uiTimeStamp = frame_ * 33;
    ++frame_;
    SFrameBSInfo info{};
    std::vector<std::vector<std::uint8_t>> nals;
    // The list is empty when encoding fails or the encoder skips the frame. The counter has
    // already moved on, so the next timestamp still leaves a gap.
    if (enc_->EncodeFrame(&pic, &info) != 0 || info.eFrameType == videoFrameTypeSkip) return nals;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      // The units of a layer lie back to back in one buffer; the length table, which counts start
      // codes, is what separates them.
      const std::uint8_t* p = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        int len = layer.pNalLengthInByte[n];
        int skip = (len > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ? 4 : 3;
        nals.emplace_back(p + skip, p + len);
        p += len;
      }
    }
    return nals;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  int w_, h_;
  int frame_ = 0;
  std::vector<std::uint8_t> yuv_;
};

// RFC 6184 packetization of one access unit.
inline std::vector<RtpPacket> packetize_h264(const std::vector<std::vector<std::uint8_t>>& nals,
                                             std::uint32_t timestamp, std::uint16_t& sequence,
                                             std::size_t max_payload = 1100) {
  std::vector<RtpPacket> out;
  for (const auto& nal : nals) {
    if (nal.empty()) continue;
    if (nal.size() <= max_payload) {
      RtpPacket p;
      p.payload = nal;
      out.push_back(std::move(p));
      continue;
    }
    // FU-A keeps the top three header bits and moves the type to the second byte: 0x65 gives
    // indicator 0x7c. The original header byte isn't sent, so copying starts at 1.
    std::uint8_t indicator = (nal[0] & 0xE0) | 28;
    std::size_t at = 1;
    while (at < nal.size()) {
      // Two bytes of each packet go to the FU headers, so max_payload must be above 2 for the loop
      // to advance. At 1100, a 2500-byte unit is sent as 1098, 1098 and 303 bytes.
      std::size_t n = std::min(max_payload - 2, nal.size() - at);
      std::uint8_t header = nal[0] & 0x1F;
      if (at == 1) header |= 0x80;
      // Start and end can't meet in one packet, as a unit that gets here is larger than a single
      // fragment can hold.
      if (at + n == nal.size()) header |= 0x40;
      RtpPacket p;
      p.payload.resize(2 + n);
      p.payload[0] = indicator;
      p.payload[1] = header;
      std::copy_n(nal.begin() + static_cast<std::ptrdiff_t>(at), n, p.payload.begin() + 2);
      out.push_back(std::move(p));
      at += n;
    }
  }
  for (auto& p : out) {
    // The caller's counter is advanced by reference, so numbering continues across frames and
    // wraps after 65535.
    p.sequence = sequence++;
    p.timestamp = timestamp;
  }
  // The marker tells the receiver that the access unit is complete.
  if (!out.empty()) out.back().marker = true;
  return out;
}

// Owns an Opus encoder for 48 kHz stereo and a running sample count.
class OpusSource {
 public:
  OpusSource() {
    int err = 0;
    enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  }
  ~OpusSource() { opus_encoder_destroy(enc_); }
  OpusSource(const OpusSource&) = delete;
  OpusSource& operator=(const OpusSource&) = delete;

  // One 20 ms packet of a 440 Hz tone.
  std::vector<std::uint8_t> next() {
    std::vector<opus_int16> pcm(960 * 2);
    for (int i = 0; i < 960; ++i) {
      // The sample count carries over between calls, so the tone has no phase jump at packet
      // borders. 960 samples at 48 kHz are 20 ms, and both channels get the same value.
      auto v = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440 * double(t_++) / 48000));
      pcm[static_cast<std::size_t>(2 * i)] = pcm[static_cast<std::size_t>(2 * i + 1)] = v;
    }
    std::vector<std::uint8_t> out(4000);
    int n = opus_encode(enc_, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    // The buffer is cut to the encoded length; an encoder error, reported as a negative number,
    // gives an empty packet.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  OpusEncoder* enc_ = nullptr;
  long t_ = 0;
};

}  // namespace velmora::rtc::testing
