// What the session sends on its "control" channel, in order and never dropped for want of room:
// a text goes out at once while the channel holds at most kChannelBufferCap bytes and nothing
// waits before it; otherwise it waits here until the viewer has read enough. A viewer whose
// buffered amount does not go down for the stall limit makes flush() fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "agent/session/peer.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmora::session {

class Outbox {
 public:
  Outbox(std::string_view name, Clock::duration stall_limit)
      : name_(name), stall_limit_(stall_limit) {}

  // The channel texts go out on; what waits follows it.
  void set_channel(std::shared_ptr<PeerChannel> channel) { channel_ = std::move(channel); }
  void send(std::string text, Clock::time_point now);
  // Hands on what waits as the channel has room. Texts for a channel that is no longer open are
  // let go (their send would fail).
  Status flush(Clock::time_point now);
  bool waiting() const { return !queue_.empty(); }
  std::size_t waiting_bytes() const { return bytes_; }

 private:
  bool room() const;

  std::string_view name_;
  Clock::duration stall_limit_;
  std::shared_ptr<PeerChannel> channel_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  std::size_t lowest_ = 0;  // the buffered amount while texts wait; less is progress
  Clock::time_point progress_;
};

}  // namespace velmora::session
