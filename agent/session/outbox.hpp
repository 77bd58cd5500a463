// What the session sends on its "control" channel, in order and never dropped for want of room:
// a text goes out at once while the channel has room (files::ChannelRoom) and nothing waits
// before it; otherwise it waits here until the viewer has read enough. A viewer that stopped
// reading for the stall limit makes flush() fail.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "agent/files/room.hpp"
#include "agent/session/peer.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmora::session {

class Outbox {
 public:
  Outbox(std::string_view name, Clock::duration stall_limit)
      : name_(name), room_(name, stall_limit) {}

  // The channel texts go out on; what waits follows it.
  void set_channel(std::shared_ptr<PeerChannel> channel) { channel_ = std::move(channel); }
  void send(std::string text, Clock::time_point now);
  // Hands on what waits as the channel has room. Texts for a channel that is no longer open are
  // let go (their send would fail).
  Status flush(Clock::time_point now);
  bool waiting() const { return !queue_.empty(); }
  std::size_t waiting_bytes() const { return bytes_; }

 private:
  void hand_on(const std::string& text);

  std::string_view name_;
  files::ChannelRoom room_;
  std::shared_ptr<PeerChannel> channel_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
};

}  // namespace velmora::session
