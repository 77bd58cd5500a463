// The session's sound: the audio pipeline, started once for an admitted viewer allowed to hear,
// switched on and off with the permission, and its packets on their way to the peer.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agent/session/facilities.hpp"
#include "agent/session/peer.hpp"
#include "agent/session/queue_source.hpp"

namespace velmora::session {

class AudioSender {
 public:
  // `facility` may be null: there is no sound on this system.
  AudioSender(std::string session_id, std::shared_ptr<state::AgentState> state,
              std::shared_ptr<AudioFacility> facility);

  // The sound follows the viewer's right to hear; the pipeline starts the first time it is on.
  void update(bool allowed, bool admitted);
  // Fires with a packet, while the pipeline runs.
  OptionalQueue<OpusPacket>& packets() { return packets_; }
  // Writes the packet the source holds to `peer` when `send`; drops it otherwise.
  void take(Peer& peer, bool send);
  // Stops the pipeline's threads.
  void stop() { pipeline_.reset(); }
  // The loss the viewer's receiver reports give, which the encoder's in-band FEC follows.
  const std::shared_ptr<audio::ReceiverLoss>& loss() const { return loss_; }

 private:
  std::string session_id_;
  std::shared_ptr<state::AgentState> state_;
  std::shared_ptr<AudioFacility> facility_;
  std::shared_ptr<std::atomic<bool>> switch_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<audio::ReceiverLoss> loss_ = std::make_shared<audio::ReceiverLoss>();
  std::unique_ptr<AudioPipeline> pipeline_;
  OptionalQueue<OpusPacket> packets_;
};

}  // namespace velmora::session
