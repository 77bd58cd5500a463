#include "agent/video/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include "agent/video/convert.hpp"

namespace velmora::video {

void H264Encoder::Deleter::operator()(ISVCEncoder* e) const {
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

Result<H264Encoder> H264Encoder::open(std::uint32_t width, std::uint32_t height, Rate rate) {
  if (width % 2 || height % 2 || width == 0 || height == 0)
    return fail(fmt::format("frame size must be even, got {}x{}", width, height));
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || !raw) return fail("openh264: cannot create the encoder");
  H264Encoder out;
  out.encoder_.reset(raw);
  SEncParamExt p;
  raw->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = static_cast<int>(rate.bitrate);
  p.iMaxBitrate = static_cast<int>(rate.bitrate);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(rate.fps < 1 ? 1 : rate.fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = p.iTargetBitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // The colours as rgba_to_i420 makes them: BT.601 (SMPTE 170M) at limited range.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
  p.bEnableFrameSkip = true;
  p.bEnableAdaptiveQuant = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableSceneChangeDetect = true;
  p.bEnableDenoise = false;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iLoopFilterDisableIdc = 0;
  int trace = WELS_LOG_QUIET;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (int rc = raw->InitializeExt(&p); rc != cmResultSuccess)
    return fail(fmt::format("openh264: initialisation failed ({})", rc));
  int format = videoFormatI420;
  raw->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  out.size_ = {width, height};
  out.rate_ = rate;
  return out;
}

Status H264Encoder::set_rate(Rate rate) {
  if (rate == rate_) return {};
  // The target must stay at or below the maximum, and the return codes also report level
  // warnings: set target, maximum and target again, then read back what the encoder holds.
  SBitrateInfo want{SPATIAL_LAYER_0, static_cast<int>(rate.bitrate)};
  encoder_->SetOption(ENCODER_OPTION_BITRATE, &want);
  encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &want);
  encoder_->SetOption(ENCODER_OPTION_BITRATE, &want);
  SBitrateInfo target{SPATIAL_LAYER_0, 0}, ceiling{SPATIAL_LAYER_0, 0};
  encoder_->GetOption(ENCODER_OPTION_BITRATE, &target);
  encoder_->GetOption(ENCODER_OPTION_MAX_BITRATE, &ceiling);
  float fps = static_cast<float>(rate.fps < 1 ? 1 : rate.fps);
  const int rc = encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
  if (target.iBitrate != want.iBitrate || ceiling.iBitrate != want.iBitrate ||
      rc != cmResultSuccess)
    return fail(
        fmt::format("openh264: rate change to {} bit/s at {} fps refused", rate.bitrate, rate.fps));
  rate_ = rate;
  return {};
}

Result<std::vector<std::uint8_t>> H264Encoder::encode(std::span<const std::uint8_t> rgba,
                                                      bool keyframe) {
  const std::size_t w = size_.width, h = size_.height;
  if (rgba.size() != w * h * 4)
    return fail(fmt::format("encode: picture of {} bytes for {}x{}", rgba.size(), w, h));
  i420_.resize(w * h * 3 / 2);
  std::uint8_t* y = i420_.data();
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + w * h / 4;
  rgba_to_i420(rgba, size_.width, size_.height, {y, w * h}, {u, w * h / 4}, {v, w * h / 4});
  return encode_i420(i420_, keyframe);
}

Result<std::vector<std::uint8_t>> H264Encoder::encode_i420(std::span<const std::uint8_t> i420,
                                                           bool keyframe) {
  const std::size_t w = size_.width, h = size_.height;
  if (i420.size() != w * h * 3 / 2)
    return fail(fmt::format("encode: I420 picture of {} bytes for {}x{}", i420.size(), w, h));
  auto* y = const_cast<std::uint8_t*>(i420.data());  // the encoder only reads the planes
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + w * h / 4;
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = static_cast<long long>(pictures_++ * 1000 / (rate_.fps ? rate_.fps : 1));
  if (keyframe) encoder_->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (int rc = encoder_->EncodeFrame(&pic, &info); rc != cmResultSuccess)
    return fail(fmt::format("encode: openh264 error {}", rc));
  std::vector<std::uint8_t> out;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return out;
}

}  // namespace velmora::video
