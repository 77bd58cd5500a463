/*
 * Queues control messages for the viewer and hands out incoming ones, over the channel attached
 * last. prepare is meant to run before each wait: it sets which sources may wake the session,
 * according to how much output is still waiting. drain gives the last messages a limited time to
 * leave.
 */
#include "agent/session/control_channel.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace velmora::session {

namespace {
// The longest the session's end waits for the viewer to read its last control messages.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);
}  // namespace

ControlChannel::ControlChannel(runtime::Executor ex, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      in_("control"),
      source_(in_.queue.receiver),
      room_(std::move(ex), *clock_),
      out_("control", files::kStallLimit) {}

bool ControlChannel::attach(std::shared_ptr<PeerChannel> channel) {
  if (channel_) {
    // The handler goes first, so that the old channel's closing is not queued as if it were the
    // new one's.
    channel_->set_event_handler({});
    channel_->close();
  }
  channel_ = std::move(channel);
  out_.set_channel(channel_);
  channel_->set_event_handler(in_.feeder(channel_));
  return channel_->ready_state() == rtc::DataChannelState::Open;
}

void ControlChannel::send(const protocol::ControlMessage& m) {
  if (!channel_) return;
  std::string text;
  text.reserve(128);
  m.serialize(text);
  out_.send(std::move(text), clock_->now());
}

void ControlChannel::prepare(Clock::time_point now) {
  // A timer already due is left alone; setting it anew on each call would keep pushing it back.
  if (out_.waiting() && !room_.due()) room_.set(now + files::kRoomStep);
  room_.enabled = out_.waiting();
  // A viewer that does not read its replies stops being heard until the outgoing backlog is back
  // within the cap.
  source_.enabled = out_.waiting_bytes() <= kChannelBufferCap;
}

std::optional<rtc::DataChannelEvent> ControlChannel::take() {
  auto ev = source_.take();
  if (ev) in_.taken(*ev);
  return ev;
}

Status ControlChannel::flush() {
  return out_.flush(clock_->now());
}

runtime::Task<void> ControlChannel::drain() {
  const auto drained = clock_->now() + kDrainLimit;
  while (out_.waiting() && clock_->now() < drained && out_.flush(clock_->now()) && out_.waiting()) {
    auto op = runtime::sleep(*clock_, files::kRoomStep);
    co_await std::move(op);
  }
  if (channel_) channel_->set_event_handler({});
}

}  // namespace velmora::session
