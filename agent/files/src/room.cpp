#include "agent/files/room.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::files {

Result<bool> ChannelRoom::check(std::size_t buffered, Clock::time_point now, std::size_t message) {
  if (buffered <= kChannelBufferCap) return true;
  const std::size_t useful = std::clamp<std::size_t>(message, 1, kUsefulRead);
  if (!mark_ || (buffered < *mark_ && *mark_ - buffered >= useful)) {
    mark_ = buffered;
    progress_ = now;
    return false;
  }
  if (now - progress_ < stall_limit_) return false;
  return fail(
      fmt::format("the viewer stopped reading the {} channel for {} ms", channel_,
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - progress_).count()));
}

}  // namespace velmora::files
