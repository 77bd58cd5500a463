// What the peer connection's threads hand the session's loop, kept bounded whatever the viewer
// sends: only the channels the session reads ("control" and "file") go to the loop, any other
// is closed at once, as is one beyond kChannelsWaiting not yet taken; however many PLI and FIR
// entries come, one key-frame request waits at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/session/peer.hpp"
#include "base/clock.hpp"
#include "platform/log.hpp"

namespace velmora::session {

class PeerInflow {
 public:
  // Room of the session's queue of peer events.
  static constexpr std::size_t kQueueRoom = 256;
  static constexpr std::size_t kChannelsWaiting = 16;

  PeerInflow(std::string session_id, std::shared_ptr<Clock> clock)
      : session_id_(std::move(session_id)), clock_(std::move(clock)) {}

  // On the connection's thread: true when the channel is to go to the loop; else it is closed.
  bool admit_channel(PeerChannel& channel);
  // The channel admitted did not reach the loop (its queue is full): it is closed.
  void refuse(PeerChannel& channel);
  // The loop took an admitted channel.
  void channel_taken() { channels_.fetch_sub(1); }

  // On the connection's thread: true when a request is to go to the loop, none waiting there.
  bool ask_keyframe() { return !keyframe_.exchange(true); }
  // The loop took the request (or it did not reach the loop): the next one goes again.
  void keyframe_taken() { keyframe_.store(false); }

 private:
  const std::string session_id_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<std::size_t> channels_{0};
  std::atomic<bool> keyframe_{false};
  log::Repeats closed_{std::chrono::seconds(10)};
};

}  // namespace velmora::session
