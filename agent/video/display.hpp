// Displays of the X server and single pictures of them.
//
// Interface:
//   list_displays(source) -> the RandR monitors in the server's order ("모니터 N"), or one entry
//     for the root when RandR is missing or lists none; the first is primary when none is
//     flagged; empty (logged) when the server cannot be reached. In test-pattern mode the one
//     synthetic display "Test pattern", 1280 x 720.
//   ScreenGrabber(source): one X connection (one per thread), grabbing with MIT-SHM when the
//     server offers it and GetImage otherwise. Only the depth-24, 32-bit B,G,R,X visual is read;
//     anything else fails clearly. changed() tells whether RandR reported a change since the
//     last call (the caller then lists again). While the server reports no damage, a grab of
//     the same rectangle hands out the previous picture again (at most for a second).
//   capture_display(grabber, display, counter) -> an RGBA picture (the very same shared one
//     when the screen was not drawn on), or "capture failed: ...".
//   test_pattern_frame, scale_frame, scale_columns: the generated picture and nearest-neighbour
//     scaling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::video {

// One picture, 8-bit RGBA, rows top to bottom without padding. Never changed once shared.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using FramePtr = std::shared_ptr<const CapturedFrame>;

// The rectangle of the root window that holds one monitor.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

struct ScreenDisplay {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::optional<MonitorRect> monitor;  // absent for the synthetic display
};

// Where pictures come from: the X server named by x_display ($DISPLAY when empty) or, in
// test-pattern mode, generated pictures.
struct ScreenSource {
  bool test_pattern = false;
  std::string x_display;
};

inline constexpr std::uint32_t kTestPatternWidth = 1280;
inline constexpr std::uint32_t kTestPatternHeight = 720;

std::vector<ScreenDisplay> list_displays(const ScreenSource& source);

// The same list without the monitor handles, as sessions keep it.
std::vector<ScreenDisplay> strip_monitors(std::vector<ScreenDisplay> displays);

class ScreenGrabber {
 public:
  // Connects lazily: a server that is not there yet is an error of the first call.
  explicit ScreenGrabber(ScreenSource source);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  Result<std::vector<ScreenDisplay>> displays();
  Result<FramePtr> grab(const MonitorRect& rect);
  // Whether the server reported a RandR change since the last call; also true after a
  // connection was lost.
  bool changed();
  // Whether grabs use shared memory (known after the first successful connection).
  bool shared_memory() const;

  struct Impl;

 private:
  ScreenSource source_;
  std::unique_ptr<Impl> impl_;
};

Result<FramePtr> capture_display(ScreenGrabber& grabber, const ScreenDisplay& display,
                                 std::uint32_t counter);

std::vector<std::uint8_t> test_pattern_frame(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t counter);

std::vector<std::uint64_t> scale_columns(std::uint32_t source_width, std::uint32_t target_width);

void scale_frame(std::span<const std::uint8_t> source, std::uint32_t source_width,
                 std::uint32_t source_height, std::uint32_t target_width,
                 std::uint32_t target_height, std::vector<std::uint8_t>& out);

}  // namespace velmora::video
