// What goes into an encoder thread and what comes out of it: its commands (display places are
// those of the display list) and the encoded pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "agent/video/rate.hpp"

namespace velmora::video {

struct StartCommand {
  Rate rate;
  std::uint64_t display = 0;
};
struct SwitchDisplayCommand {
  std::uint64_t display = 0;
};
struct SetRateCommand {
  Rate rate;
};
struct KeyframeCommand {};
struct CoverCommand {
  bool on = false;
};
using EncoderCommand =
    std::variant<StartCommand, SwitchDisplayCommand, SetRateCommand, KeyframeCommand, CoverCommand>;

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // Annex B NAL units of one picture
  bool keyframe = false;
  // The capture time of the picture at its first encode; a later encode of the same picture (the
  // screen stood still) is a look at it at that encoder tick, and carries the tick's time.
  std::chrono::steady_clock::time_point at;
};

}  // namespace velmora::video
