// The small rules of a session's media: quality presets, rate adaptation, clipboard size limits and
// the default pointer picture.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/desktop/clipboard.hpp"
#include "agent/video/rate.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/control.hpp"

namespace velmora::session {

// The encoder's own picture size and rate, and its encoded picture size of a display of a capture
// size.
using video::encoded_size;
using video::Rate;
using video::Size;

// The bit rate and frame rate of a quality preset for an encoded size.
Rate preset_bitrate(protocol::QualityPreset preset, Size encoded);

// The rate control of a session's video.
struct RateState {
  std::optional<double> baseline;  // ms
  Rate ceiling;
  Rate current;
  std::optional<Clock::time_point> last_change = std::nullopt;  // none: may change at once
  std::uint32_t high_count = 0;
  std::uint32_t low_count = 0;

  // A fresh state at the preset's rate.
  static RateState at(Rate rate) { return RateState{std::nullopt, rate, rate}; }
};

// One statistics sample (now on the session's clock, jitter in ms): the new rate, if any. Cuts
// the bit rate (then the frame rate) after two samples 150 ms above the baseline, raises it after
// three less than 50 ms above, at most once every 3 s; a sample that is not a finite number
// leaves the baseline alone.
std::optional<Rate> adapt_video_rate(RateState& state, Clock::time_point now, double jitter_ms);

// The clipboard thread's own values and reasons; clipboard_failure_code() gives the reasons'
// words, limit_clipboard() puts a viewer's value within its limit.
using desktop::ClipboardFailure;
using desktop::ClipboardValue;

// The clipboard_text message of a host value whose encoded text fits `limit` bytes: with html when
// that fits, else text only, else nothing.
std::optional<protocol::ControlMessage> clipboard_message(const ClipboardValue& value,
                                                          std::size_t limit);

struct CursorImage {
  std::vector<std::uint8_t> png;
  std::string hash;  // lower-case hex SHA-256 of png
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
};

// Encodes 8-bit RGBA pixels as PNG.
Result<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgba,
                                             std::uint32_t width, std::uint32_t height);

// The 12 x 18 arrow sent until the capture reports a pointer picture.
Result<CursorImage> default_cursor_shape();

// Lower-case hex SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace velmora::session
