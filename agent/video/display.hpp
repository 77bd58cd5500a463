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
//     grab_rows(rect) -> the X server's B,G,R,X pixels of the rectangle, valid until the next
//     grab, and the rows drawn on since the previous grab of the same rectangle (only those
//     are read from the server; all of them after a change of rectangle or a second without
//     damage).
//   capture_display(grabber, display, counter) -> an RGBA picture (the very same shared one
//     when the screen was not drawn on), or "capture failed: ...".
//   DisplayCapture(source): the pictures of one display as the encoders take them, I420 at
//     the encoded size, converted from the grabbed rows straight out of the shared segment,
//     only the drawn-on rows converted and compared; capture() hands out the very same
//     picture while nothing changed. Picture buffers are reused once nobody holds them.
//   test_pattern_frame, scale_frame, scale_columns: the generated picture and nearest-neighbour
//     scaling.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/video/convert.hpp"
#include "agent/video/rate.hpp"
#include "base/error.hpp"

namespace velmora::video {

// One picture, 8-bit RGBA, rows top to bottom without padding. Never changed once shared.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using FramePtr = std::shared_ptr<const CapturedFrame>;

// One picture as the encoders take it: I420 at the encoded size of the grabbed picture
// (planes Y, U, V tightly packed, one after another). Never changed once shared. Pictures of
// one DisplayCapture are numbered; consecutive numbers always differ in content.
struct VideoFrame {
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  Size size;
  std::vector<std::uint8_t> i420;
  std::uint64_t serial = 0;
  std::chrono::steady_clock::time_point captured_at;  // when the grab that made it began
};
using VideoFramePtr = std::shared_ptr<const VideoFrame>;

// Rows [first, last) of a grabbed picture, counted from its top.
struct RowSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool empty() const noexcept { return first >= last; }
};

// A grab: `pixels` holds the whole rectangle (rows `stride` bytes apart, B,G,R,X), of which
// `changed` rows were drawn on since the previous grab of that rectangle.
struct GrabbedRows {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  RowSpan changed;
};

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
  Result<GrabbedRows> grab_rows(const MonitorRect& rect);
  // Whether the server reported a RandR change since the last call; also true after a
  // connection was lost.
  bool changed();
  // Waits at most `limit` for the server to report drawing or a RandR change since the last
  // grab; true when it did (also at once without a usable connection or damage reports).
  bool wait_for_drawing(std::chrono::milliseconds limit);
  // Whether grabs use shared memory (known after the first successful connection).
  bool shared_memory() const;

  struct Impl;

 private:
  ScreenSource source_;
  std::unique_ptr<Impl> impl_;
};

Result<FramePtr> capture_display(ScreenGrabber& grabber, const ScreenDisplay& display,
                                 std::uint32_t counter);

class FramePool;

class DisplayCapture {
 public:
  explicit DisplayCapture(ScreenSource source);
  ~DisplayCapture();
  DisplayCapture(const DisplayCapture&) = delete;
  DisplayCapture& operator=(const DisplayCapture&) = delete;

  // The display's current picture, or "capture failed: ...".
  Result<VideoFramePtr> capture(const ScreenDisplay& display, std::uint32_t counter);
  ScreenGrabber& grabber() noexcept { return grabber_; }

 private:
  Result<VideoFramePtr> publish(const std::uint8_t* pixels, std::size_t stride, PixelLayout layout,
                                std::uint32_t width, std::uint32_t height, RowSpan changed,
                                std::chrono::steady_clock::time_point at);

  ScreenGrabber grabber_;
  std::shared_ptr<FramePool> pool_;
  VideoFramePtr last_;
  std::uint64_t serial_ = 0;
  std::vector<std::uint8_t> scratch_;  // the test pattern
  std::vector<std::uint8_t> scaled_;   // a grab at the encoded size
};

// Fills `out` with the test pattern (see test_pattern_frame).
void fill_test_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t counter,
                       std::vector<std::uint8_t>& out);

std::vector<std::uint8_t> test_pattern_frame(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t counter);

std::vector<std::uint64_t> scale_columns(std::uint32_t source_width, std::uint32_t target_width);

void scale_frame(std::span<const std::uint8_t> source, std::uint32_t source_width,
                 std::uint32_t source_height, std::uint32_t target_width,
                 std::uint32_t target_height, std::vector<std::uint8_t>& out);

}  // namespace velmora::video
