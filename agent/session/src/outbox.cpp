#include "agent/session/outbox.hpp"

#include <fmt/format.h>

#include "agent/session/facilities.hpp"
#include "platform/log.hpp"

namespace velmora::session {

namespace {
constexpr std::string_view kTarget = "agent::session";
}

bool Outbox::room() const {
  return channel_->buffered_amount() <= kChannelBufferCap;
}

void Outbox::send(std::string text, Clock::time_point now) {
  if (!channel_) return;
  if (queue_.empty() && room()) {
    if (auto s = channel_->send_text(text); !s)
      log::debug(kTarget, "{} send failed: {}", name_, s.error());
    return;
  }
  if (queue_.empty()) {
    lowest_ = channel_->buffered_amount();
    progress_ = now;
  }
  bytes_ += text.size();
  queue_.push_back(std::move(text));
}

Status Outbox::flush(Clock::time_point now) {
  while (!queue_.empty()) {
    if (channel_->ready_state() != rtc::DataChannelState::Open) {
      log::debug(kTarget, "{} channel closed; {} messages not sent", name_, queue_.size());
      queue_.clear();
      bytes_ = 0;
      break;
    }
    const std::size_t amount = channel_->buffered_amount();
    if (amount > kChannelBufferCap) {
      if (amount < lowest_) {
        lowest_ = amount;
        progress_ = now;
      } else if (now - progress_ >= stall_limit_) {
        return fail(fmt::format(
            "the viewer stopped reading the {} channel for {} ms", name_,
            std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_).count()));
      }
      return {};
    }
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= text.size();
    if (auto s = channel_->send_text(text); !s)
      log::debug(kTarget, "{} send failed: {}", name_, s.error());
    lowest_ = channel_->buffered_amount();
    progress_ = now;
  }
  return {};
}

}  // namespace velmora::session
