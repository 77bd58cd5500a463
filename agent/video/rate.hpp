// Picture size and rate control of a session's video.
//
// Interface:
//   encoded_size(capture width, height): larger side at most 1920, both even and at least 2.
//   preset_bitrate(preset, width, height): the preset's bit rate scaled by the picture area
//     (0.25 .. 1.5 of 1920 x 1080) and its frame rate.
//   RateState: the session's rate-control record; reset_rate() puts it at a preset (ceiling =
//     current, no baseline, next adaptation allowed at once) and returns the rate.
//   adapt_video_rate(state, now, jitter ms): one viewer statistics sample; cuts the bit rate
//     (then the frame rate) after two samples 150 ms above the baseline, raises it after three
//     samples less than 50 ms above, at most once every 3 s; the new rate when it changed. A
//     sample that is not a finite number leaves the baseline alone.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace velmora::video {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Rate {
  std::uint32_t bitrate = 3000000;
  std::uint32_t fps = 30;
  bool operator==(const Rate&) const = default;
};

enum class QualityPreset : std::uint8_t { Low = 0, Medium = 1, High = 2 };

Size encoded_size(std::uint32_t capture_width, std::uint32_t capture_height);

Rate preset_bitrate(QualityPreset preset, std::uint32_t width, std::uint32_t height);

struct RateState {
  std::optional<double> baseline;
  std::uint32_t max_bitrate = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  double last_change = std::numeric_limits<double>::lowest();
  std::uint32_t high_count = 0;
  std::uint32_t low_count = 0;
};

Rate reset_rate(RateState& state, QualityPreset preset, Size encoded);

std::optional<Rate> adapt_video_rate(RateState& state, double now, double jitter_ms);

}  // namespace velmora::video
