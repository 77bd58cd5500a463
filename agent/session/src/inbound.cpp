/*
 * Queues a channel's events and pauses its reading when too many bytes wait. The feeder counts
 * bytes in, and the consumer must call taken for each event it removes; reading resumes at half
 * the cap, which avoids constant switching around one mark.
 */
#include "agent/session/inbound.hpp"

#include <limits>

#include "platform/log.hpp"

namespace velmora::session {

namespace {
constexpr std::string_view kTarget = "agent::session";
}

// The bytes bound the queue; its count does not.
Inbound::Inbound(std::string_view name)
    : name(name), queue(std::numeric_limits<std::size_t>::max()) {}

std::function<void(rtc::DataChannelEvent)> Inbound::feeder(
    const std::shared_ptr<PeerChannel>& channel) {
  // The channel keeps this handler, so a strong pointer to the channel in it would keep both alive
  // forever.
  return [tx = queue.sender, backlog = backlog, name = name,
          weak = std::weak_ptr(channel)](rtc::DataChannelEvent ev) mutable {
    const std::size_t n = ev.data.size();
    // Counted before the push: the consumer may take the event at once, and subtracting first
    // would wrap the unsigned count.
    backlog->bytes.fetch_add(n);
    if (!tx.try_send(std::move(ev))) {
      backlog->bytes.fetch_sub(n);
      return;
    }
    if (backlog->bytes.load() <= kChannelBufferCap) return;
    std::lock_guard lock(backlog->mutex);
    auto c = weak.lock();
    // Looked at again under the lock, because the consumer may have emptied the queue meanwhile
    // and no later taken would lift the pause.
    if (backlog->paused || !c || backlog->bytes.load() <= kChannelBufferCap) return;
    log::debug(kTarget, "{} channel backlog over {} bytes; reading paused", name,
               kChannelBufferCap);
    backlog->paused = c;
    c->pause_reading();
  };
}

void Inbound::taken(const rtc::DataChannelEvent& ev) {
  const std::size_t left = backlog->bytes.fetch_sub(ev.data.size()) - ev.data.size();
  if (left > kChannelBufferCap / 2) return;
  std::shared_ptr<PeerChannel> channel;
  {
    std::lock_guard lock(backlog->mutex);
    if (backlog->bytes.load() > kChannelBufferCap / 2) return;
    channel = std::move(backlog->paused);
  }
  // Outside the lock: what waits is delivered through the feeder inside this call.
  if (channel) channel->resume_reading();
}

}  // namespace velmora::session
