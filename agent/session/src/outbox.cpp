#include "agent/session/outbox.hpp"

#include "platform/log.hpp"

namespace velmora::session {

namespace {
constexpr std::string_view kTarget = "agent::session";
}

void Outbox::hand_on(const std::string& text) {
  if (auto s = channel_->send_text(text); !s)
    log::debug(kTarget, "{} send failed: {}", name_, s.error());
  room_.restart();
}

void Outbox::send(std::string text, Clock::time_point now) {
  if (!channel_) return;
  if (queue_.empty()) {
    // Nothing waits, so no wait is under way: the first check cannot find a stall.
    if (auto go = room_.check(channel_->buffered_amount(), now, text.size()); go && *go) {
      hand_on(text);
      return;
    }
  }
  // A waiting text holds only its bytes (the session reserves room as it writes one).
  text.shrink_to_fit();
  bytes_ += text.size();
  queue_.push_back(std::move(text));
}

Status Outbox::flush(Clock::time_point now) {
  while (!queue_.empty()) {
    if (channel_->ready_state() != rtc::DataChannelState::Open) {
      log::debug(kTarget, "{} channel closed; {} messages not sent", name_, queue_.size());
      queue_.clear();
      bytes_ = 0;
      room_.restart();
      break;
    }
    auto go = room_.check(channel_->buffered_amount(), now, queue_.front().size());
    if (!go) return std::unexpected(std::move(go.error()));
    if (!*go) return {};
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= text.size();
    hand_on(text);
  }
  return {};
}

}  // namespace velmora::session
