/*
 * Starts the audio pipeline once an admitted viewer is allowed sound and passes its packets to the
 * peer. update works a switch shared with the pipeline, so muting and unmuting keep the same
 * pipeline; take moves one packet at a time.
 */
#include "agent/session/audio_sender.hpp"

#include <chrono>
#include <utility>

#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"

namespace velmora::session {

namespace {
constexpr std::string_view kTarget = "agent::session";
}  // namespace

AudioSender::AudioSender(std::string session_id, std::shared_ptr<state::AgentState> state,
                         std::shared_ptr<AudioFacility> facility)
    : session_id_(std::move(session_id)),
      state_(std::move(state)),
      facility_(std::move(facility)) {}

void AudioSender::update(bool allowed, bool admitted) {
  if (!allowed) {
    switch_->store(false);
    return;
  }
  switch_->store(admitted);
  // A failed start leaves pipeline_ empty, so the next allowed update tries again.
  if (!admitted || pipeline_) return;
  runtime::Channel<OpusPacket> packets(audio::kPacketQueueCapacity);
  Result<std::unique_ptr<AudioPipeline>> started =
      facility_ ? facility_->start(state_->audio_test(), switch_, loss_, packets.sender)
                : fail("no audio pipeline on this system");
  if (!started) {
    log::event(log::Level::Warn, kTarget, {{"session", session_id_}}, "audio unavailable: {:#}",
               started.error());
    state_->record_audit("alarm", {{"session", session_id_},
                                   {"reason", "audio_unavailable"},
                                   {"error", started.error().full()}});
    return;
  }
  pipeline_ = std::move(*started);
  packets_.set(std::move(packets.receiver));
}

void AudioSender::take(Peer& peer, bool send) {
  // The packet leaves the queue even when it is not to be sent; otherwise old sound would wait
  // there and be played late.
  auto taken = packets_.take();
  if (!taken) return;
  OpusPacket packet = std::move(*taken);
  if (!send) return;
  // A frame counts as 20 ms, so a packet of 3 frames is written as 60 ms.
  if (auto s = peer.write_audio(packet.data, std::chrono::milliseconds(20) * packet.frames); !s)
    log::event(log::Level::Debug, kTarget, {{"session", session_id_}}, "audio write failed: {:#}",
               s.error());
}

}  // namespace velmora::session
