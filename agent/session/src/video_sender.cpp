/*
 * Holds the display list, the selected display and the video rate, turns changes to them into
 * encoder commands, and cuts encoded frames into RTP packets. start() comes first: before it there
 * is no display to select, and quality and stats calls are ignored. Later changes of display,
 * quality or list go through reset_rate, so the bitrate fits the new picture size.
 */
#include "agent/session/video_sender.hpp"

#include <algorithm>
#include <utility>

namespace velmora::session {

namespace {
constexpr std::size_t kVideoMtu = 1200;
constexpr std::uint8_t kVideoPayloadType = 102;
// The factor 9/100 in packetize is this rate per microsecond, so the two must change together.
constexpr std::uint32_t kVideoClockRate = 90000;
}  // namespace

VideoSender::VideoSender(std::uint32_t ssrc, std::uint16_t first_sequence,
                         std::uint32_t first_timestamp)
    : packetizer_(kVideoMtu, kVideoPayloadType, ssrc, first_sequence, kVideoClockRate,
                  first_timestamp),
      first_timestamp_(first_timestamp) {}

void VideoSender::start(std::vector<Display> displays, std::uint64_t generation,
                        std::unique_ptr<Encoder> encoder, bool covered) {
  displays_ = std::move(displays);
  generation_ = generation;
  selected_ = 0;
  encoder_ = std::move(encoder);
  // The size depends on displays_ and selected_, so both are set above before the first rate is
  // worked out.
  const Size size = encoded();
  rate_ = RateState::at(preset_bitrate(preset_, size));
  command(video::StartCommand{rate_.current, 0});
  if (covered) command(video::CoverCommand{true});
}

// Null when the list is empty; encoded() then gives a zero size.
const Display* VideoSender::current() const {
  return selected_ < displays_.size() ? &displays_[selected_] : nullptr;
}

Size VideoSender::encoded() const {
  const Display* d = current();
  return d ? encoded_size(d->info.width, d->info.height) : Size{};
}

protocol::control_message::SessionInfo VideoSender::session_info() const {
  protocol::control_message::SessionInfo info;
  for (const auto& d : displays_)
    info.displays.push_back(d.info);
  info.current = selected_;
  const Size size = encoded();
  info.width = size.width;
  info.height = size.height;
  return info;
}

// Returns either a display to switch to, when following, or the pointer's place in the encoded
// picture. For a display at x 1920, 1920 wide and encoded 1280 wide, x 2880 gives 1280 * 960 /
// 1920 = 640. An x of 1900 gives -13, is clamped to 0 and is marked as outside the display.
VideoSender::CursorMove VideoSender::map_cursor(PointerPos pos, bool follow) const {
  auto contains = [&](const Display& d) {
    // The far edges are exclusive, so x 1920 belongs to the display starting there and not to one
    // covering 0 to 1919. The sums are 64-bit so that a large offset plus width cannot overflow.
    return pos.x >= d.x && pos.y >= d.y && std::int64_t{pos.x} < std::int64_t{d.x} + d.info.width &&
           std::int64_t{pos.y} < std::int64_t{d.y} + d.info.height;
  };
  auto it = std::find_if(displays_.begin(), displays_.end(), contains);
  if (it != displays_.end() && follow &&
      static_cast<std::uint32_t>(it - displays_.begin()) != selected_)
    return {static_cast<std::uint32_t>(it - displays_.begin()), std::nullopt};
  const Display* d = current();
  const Size enc = encoded();
  // A zero size would leave the clamps below without a valid upper bound.
  if (!d || enc.width == 0 || enc.height == 0) return {};
  const std::int64_t x = std::clamp<std::int64_t>(
      std::int64_t{enc.width} * (pos.x - d->x) / std::max<std::int64_t>(d->info.width, 1), 0,
      enc.width - 1);
  const std::int64_t y = std::clamp<std::int64_t>(
      std::int64_t{enc.height} * (pos.y - d->y) / std::max<std::int64_t>(d->info.height, 1), 0,
      enc.height - 1);
  return {std::nullopt,
          protocol::control_message::CursorPos{
              static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), selected_, contains(*d)}};
}

bool VideoSender::select(std::uint32_t index) {
  if (index >= displays_.size()) return false;
  selected_ = index;
  command(video::SwitchDisplayCommand{index});
  reset_rate();
  return true;
}

void VideoSender::set_quality(protocol::QualityPreset preset) {
  if (!started()) return;
  preset_ = preset;
  reset_rate();
}

void VideoSender::stats(Clock::time_point now, double jitter_ms) {
  if (!started()) return;
  // The encoder hears of a rate only when the adaptation returns one.
  if (auto rate = adapt_video_rate(rate_, now, jitter_ms)) command(video::SetRateCommand{*rate});
}

void VideoSender::keyframe() {
  command(video::KeyframeCommand{});
}

void VideoSender::cover(bool on) {
  command(video::CoverCommand{on});
}

bool VideoSender::replace_displays(std::vector<Display> displays, std::uint64_t generation) {
  // An empty list also leaves the old generation in place, whereas an unchanged list still takes
  // the new one.
  if (displays.empty()) return false;  // listed again at the next look
  generation_ = generation;
  if (displays == displays_) return false;
  displays_ = std::move(displays);
  // Keeps the selection inside a shorter list: with index 2 selected and one display left, it
  // becomes 0.
  selected_ = std::min<std::uint32_t>(selected_, static_cast<std::uint32_t>(displays_.size() - 1));
  reset_rate();
  return true;
}

std::vector<rtc::RtpPacket> VideoSender::packetize(const EncodedFrame& frame) {
  if (!first_at_) first_at_ = frame.at;
  // Time counts from the first frame, and a frame stamped earlier counts as zero. A frame 40 ms
  // later gives 40000 * 9 / 100 = 3600 ticks. Working from the total elapsed time keeps rounding
  // from adding up over frames.
  const auto elapsed = std::max(frame.at - *first_at_, std::chrono::steady_clock::duration{});
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // Wraps at 32 bits after the random first timestamp.
  const auto ts =
      first_timestamp_ + static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) * 9 / 100);
  auto packets = packetizer_.packetize(frame.data, 0);
  // The packetizer is given no duration, so every packet of the frame gets the computed timestamp
  // here.
  for (auto& p : packets)
    p.timestamp = ts;
  return packets;
}

// Drops what adaptation had reached and starts again from the preset's bitrate for the current
// size.
void VideoSender::reset_rate() {
  rate_ = RateState::at(preset_bitrate(preset_, encoded()));
  command(video::SetRateCommand{rate_.current});
}

void VideoSender::command(EncoderCommand c) {
  // Without an encoder the command is dropped, while the selection and rate kept here still
  // change.
  if (encoder_) encoder_->command(std::move(c));
}

}  // namespace velmora::session
