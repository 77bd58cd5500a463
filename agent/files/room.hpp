// Room on a data channel the viewer reads, for everything the agent sends on one (control
// messages, file replies and frames): a message goes while the channel holds at most
// kChannelBufferCap bytes; otherwise its sender waits, looking again every kRoomStep. A viewer
// that leaves the channel above the cap without reading a useful amount in each stall limit (the
// waiting message's size, at most kUsefulRead) has stopped reading: the wait fails with "the viewer
// stopped reading the <name> channel for N ms", and the session ends with that error.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmora::files {

// The largest amount a session leaves buffered on one data channel, either way.
inline constexpr std::size_t kChannelBufferCap = 4 * 1024 * 1024;
// The least a viewer must read in a stall limit to count as reading: one message waiting, or this
// much of a larger one.
inline constexpr std::size_t kUsefulRead = 64 * 1024;
// How often a waiting sender looks at the buffered amount again.
inline constexpr std::chrono::milliseconds kRoomStep{5};
// The longest a viewer may leave a full channel unread before its session ends.
inline constexpr std::chrono::milliseconds kStallLimit{std::chrono::seconds(30)};

// One sender's wait for room on one channel.
class ChannelRoom {
 public:
  // `channel` names the channel in the error and outlives the room.
  ChannelRoom(std::string_view channel, Clock::duration stall_limit)
      : channel_(channel), stall_limit_(stall_limit) {}

  // With `buffered` bytes on the channel at `now`: true when a message of `message` bytes may go,
  // false while it waits (from the first false on), the error once the viewer has stopped reading.
  Result<bool> check(std::size_t buffered, Clock::time_point now,
                     std::size_t message = kUsefulRead);
  // The wait is over (a message went, or nothing waits any more): the next starts afresh.
  void restart() { mark_.reset(); }

 private:
  std::string_view channel_;
  Clock::duration stall_limit_;
  // The buffered amount at the last progress, and when; a useful amount less is progress.
  std::optional<std::size_t> mark_;
  Clock::time_point progress_;
};

}  // namespace velmora::files
