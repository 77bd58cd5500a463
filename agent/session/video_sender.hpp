// The session's video: the host's displays and the streamed one, the viewer's chosen preset and
// the rate control, the encoder's commands, and the RTP packets of encoded pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agent/session/facilities.hpp"
#include "agent/session/media_rules.hpp"
#include "base/clock.hpp"
#include "protocol/control.hpp"
#include "rtc/h264.hpp"
#include "rtc/rtp.hpp"

namespace velmora::session {

class VideoSender {
 public:
  // `first_timestamp`: the RTP timestamp of the first picture (random).
  VideoSender(std::uint32_t ssrc, std::uint16_t first_sequence, std::uint32_t first_timestamp);

  // At admission: the listed displays (not empty) and the count they were listed at, the encoder
  // when one started, and whether the guard covers the screen. Streams the first display at the
  // medium preset.
  void start(std::vector<Display> displays, std::uint64_t generation,
             std::unique_ptr<Encoder> encoder, bool covered);
  bool started() const { return !displays_.empty(); }

  const std::vector<Display>& displays() const { return displays_; }
  std::uint32_t selected() const { return selected_; }
  // The streamed display; null before start.
  const Display* current() const;
  // The encoded picture size of the streamed display; 0 x 0 before start.
  Size encoded() const;
  const RateState& rate() const { return rate_; }
  protocol::control_message::SessionInfo session_info() const;

  // Streams another display at the chosen preset; false (nothing done) for an index past the
  // list.
  bool select(std::uint32_t index);
  void set_quality(protocol::QualityPreset preset);
  void stats(Clock::time_point now, double jitter_ms);
  void keyframe();
  void cover(bool on);

  // The count the displays were last listed at.
  std::uint64_t generation() const { return generation_; }
  // The displays listed again at `generation`: replaces the list (the streamed position clamped
  // to it) and sets the rate at the chosen preset for the streamed display. False when the list
  // is the same as before, or empty (the count is then kept, so the displays are listed again).
  bool replace_displays(std::vector<Display> displays, std::uint64_t generation);

  // Where the host's pointer at `pos` goes: to another display when the viewer follows the
  // cursor onto it, else its position in the streamed picture (nothing before start).
  struct CursorMove {
    std::optional<std::uint32_t> select;
    std::optional<protocol::control_message::CursorPos> pos;
  };
  CursorMove map_cursor(PointerPos pos, bool follow) const;

  // The RTP packets of one picture, all with the 90 kHz timestamp of its capture time since the
  // first picture's (the first timestamp for a picture taken before that one).
  std::vector<rtc::RtpPacket> packetize(const EncodedFrame& frame);

 private:
  void reset_rate();
  void command(EncoderCommand c);

  rtc::RtpPacketizer packetizer_;
  std::uint32_t first_timestamp_;
  std::optional<std::chrono::steady_clock::time_point> first_at_;
  std::vector<Display> displays_;
  std::uint32_t selected_ = 0;
  std::uint64_t generation_ = 0;
  protocol::QualityPreset preset_ = protocol::QualityPreset::Medium;
  RateState rate_;
  std::unique_ptr<Encoder> encoder_;
};

}  // namespace velmora::session
