// Events of one data channel on their way to the task that reads them, with the bytes they hold.
// Above kChannelBufferCap the channel pauses reading, so the viewer's SCTP window closes, until
// the reader has taken half of them: a viewer that floods a busy session is slowed down, never
// dropped, and what waits here stays bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/session/facilities.hpp"
#include "agent/session/peer.hpp"
#include "rtc/datachannel.hpp"
#include "runtime/channel.hpp"

namespace velmora::session {

struct Inbound {
  struct Backlog {
    std::atomic<std::size_t> bytes{0};
    std::mutex mutex;
    std::shared_ptr<PeerChannel> paused;  // the channel that holds reading paused
  };

  // `name` names the channel in the log and outlives the queue.
  explicit Inbound(std::string_view name);
  std::string_view name;
  runtime::Channel<rtc::DataChannelEvent> queue;
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();

  // The event handler of `channel`: its events into the queue.
  std::function<void(rtc::DataChannelEvent)> feeder(const std::shared_ptr<PeerChannel>& channel);
  // The reader took `ev`: reading goes on once half the backlog is taken.
  void taken(const rtc::DataChannelEvent& ev);
};

}  // namespace velmora::session
