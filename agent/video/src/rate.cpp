#include "agent/video/rate.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::video {
namespace {

constexpr std::uint32_t kMaxSide = 1920;
constexpr std::uint32_t kFloorBitrate = 300000;
constexpr std::uint32_t kFloorFps = 5;
constexpr double kHoldSeconds = 3;
constexpr double kHighExcess = 150;
constexpr double kLowExcess = 50;

std::uint32_t even_side(std::uint64_t side) {
  side &= ~std::uint64_t{1};
  return side < 3 ? 2 : static_cast<std::uint32_t>(side);
}

}  // namespace

Size encoded_size(std::uint32_t capture_width, std::uint32_t capture_height) {
  std::uint64_t w = capture_width < 3 ? 2 : capture_width;
  std::uint64_t h = capture_height < 3 ? 2 : capture_height;
  const std::uint64_t m = std::max(w, h);
  if (m > kMaxSide) {
    w = w * kMaxSide / m;
    h = h * kMaxSide / m;
  }
  return {even_side(w), even_side(h)};
}

Rate preset_bitrate(QualityPreset preset, std::uint32_t width, std::uint32_t height) {
  double base = 3000000;
  std::uint32_t fps = 30;
  switch (preset) {
    case QualityPreset::Low:
      base = 1000000;
      fps = 15;
      break;
    case QualityPreset::Medium:
      break;
    case QualityPreset::High:
      base = 6000000;
      break;
  }
  const double factor =
      std::clamp(static_cast<double>(width) * static_cast<double>(height) / 2073600.0, 0.25, 1.5);
  const double bitrate = std::clamp(factor * base, 0.0, 4294967295.0);
  return {static_cast<std::uint32_t>(bitrate), fps};
}

Rate reset_rate(RateState& state, QualityPreset preset, Size encoded) {
  const Rate rate = preset_bitrate(preset, encoded.width, encoded.height);
  state = RateState{};
  state.max_bitrate = state.bitrate = rate.bitrate;
  state.max_fps = state.fps = rate.fps;
  return rate;
}

std::optional<Rate> adapt_video_rate(RateState& s, double now, double jitter) {
  double excess = std::numeric_limits<double>::quiet_NaN();
  if (std::isfinite(jitter)) {
    if (!s.baseline || *s.baseline > jitter)
      s.baseline = jitter;
    else
      *s.baseline += (jitter - *s.baseline) * 0.01;
    excess = jitter - *s.baseline;
  }
  std::uint32_t bitrate = s.bitrate, fps = s.fps;
  const bool held = now - s.last_change < kHoldSeconds;
  if (excess > kHighExcess) {
    ++s.high_count;
    s.low_count = 0;
    if (held || s.high_count <= 1) return std::nullopt;
    s.high_count = 0;
    if (bitrate > kFloorBitrate)
      bitrate = std::max(static_cast<std::uint32_t>(bitrate * 0.8), kFloorBitrate);
    else if (fps > kFloorFps)
      fps = std::max(static_cast<std::uint32_t>(fps * 0.8), kFloorFps);
  } else {
    s.high_count = 0;
    s.low_count = excess < kLowExcess ? s.low_count + 1 : 0;
    if (held || s.low_count <= 2) return std::nullopt;
    s.low_count = 0;
    if (bitrate < s.max_bitrate)
      bitrate = static_cast<std::uint32_t>(
          std::min(static_cast<double>(static_cast<std::uint64_t>(bitrate * 1.1)),
                   static_cast<double>(s.max_bitrate)));
    else if (fps < s.max_fps)
      fps = std::min(fps + 2, s.max_fps);
  }
  if (bitrate == s.bitrate && fps == s.fps) return std::nullopt;
  s.bitrate = bitrate;
  s.fps = fps;
  s.last_change = now;
  return Rate{bitrate, fps};
}

}  // namespace velmora::video
