// Codec parameters of the session's tracks and RTP packets of encoded pictures.
//
// Interface:
//   h264_codec_params(), opus_codec_params(): what the session registers and announces.
//   VideoPacketizer::create(ssrc, codec) -> a packetizer (MTU 1200, random first sequence
//     number, random timestamp offset), or "h264 payloader: ..." for a codec without one.
//   packetize(payload, at) -> the RTP packets of one picture, all with the timestamp
//     (seconds since the session's first picture) x 90000 + offset, wrapping at 32 bits; a
//     picture earlier than the first gets the offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rtc/h264.hpp"
#include "rtc/rtp.hpp"

namespace velmora::video {

struct CodecParams {
  std::string mime_type;
  std::string fmtp_line;
  std::vector<std::string> rtcp_feedback;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::uint8_t payload_type = 0;
};

CodecParams h264_codec_params();
CodecParams opus_codec_params();

inline constexpr std::size_t kVideoMtu = 1200;

// The RTP timestamp of a picture `elapsed` after the first one.
std::uint32_t rtp_timestamp(std::chrono::steady_clock::duration elapsed, std::uint32_t offset);

class VideoPacketizer {
 public:
  static Result<VideoPacketizer> create(std::uint32_t ssrc, const CodecParams& codec);

  Result<std::vector<rtc::RtpPacket>> packetize(std::span<const std::uint8_t> payload,
                                                std::chrono::steady_clock::time_point at);

  std::uint32_t timestamp_offset() const noexcept { return offset_; }

 private:
  VideoPacketizer(rtc::RtpPacketizer packetizer, std::uint32_t offset)
      : packetizer_(std::move(packetizer)), offset_(offset) {}

  rtc::RtpPacketizer packetizer_;
  std::uint32_t offset_;
  std::optional<std::chrono::steady_clock::time_point> first_frame_at_;
};

}  // namespace velmora::video
