// The encoded picture size and the rate the encoder is asked for (the session chooses the rate).
//
// Interface:
//   encoded_size(capture width, height): larger side at most 1920, both even and at least 2.
#pragma once

#include <cstdint>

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

Size encoded_size(std::uint32_t capture_width, std::uint32_t capture_height);

}  // namespace velmora::video
