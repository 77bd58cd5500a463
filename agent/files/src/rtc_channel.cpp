#include "agent/files/rtc_channel.hpp"

#include <utility>

#include "rtc/datachannel.hpp"

namespace velmora::files {

RtcFileChannel::RtcFileChannel(std::shared_ptr<rtc::DataChannel> channel, std::size_t peer_max)
    : channel_(std::move(channel)), peer_max_(peer_max) {}

void RtcFileChannel::replace(std::shared_ptr<rtc::DataChannel> channel, std::size_t peer_max) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
  peer_max_ = peer_max;
}

std::shared_ptr<rtc::DataChannel> RtcFileChannel::current() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

Status RtcFileChannel::send_binary(std::span<const std::uint8_t> message) {
  return current()->send_binary(message);
}

Result<std::size_t> RtcFileChannel::buffered_amount() const {
  return current()->buffered_amount();
}

std::size_t RtcFileChannel::max_message_size() const {
  std::lock_guard lock(mutex_);
  return peer_max_;
}

bool RtcFileChannel::is_closed() const {
  return current()->ready_state() != rtc::DataChannelState::Open;
}

std::shared_ptr<RtcFileChannel> rtc_file_channel(std::shared_ptr<rtc::DataChannel> channel,
                                                 std::size_t peer_max) {
  return std::make_shared<RtcFileChannel>(std::move(channel), peer_max);
}

}  // namespace velmora::files
