#include "agent/files/room.hpp"

#include <fmt/format.h>

namespace velmora::files {

Result<bool> ChannelRoom::check(std::size_t buffered, Clock::time_point now) {
  if (buffered <= kChannelBufferCap) return true;
  if (!lowest_ || buffered < *lowest_) {
    lowest_ = buffered;
    progress_ = now;
    return false;
  }
  if (now - progress_ < stall_limit_) return false;
  return fail(
      fmt::format("the viewer stopped reading the {} channel for {} ms", channel_,
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_).count()));
}

}  // namespace velmora::files
