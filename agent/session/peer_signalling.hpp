// The session's side of the signalling: the viewer's offer and the answer to it, the viewer's
// managed-access grant, the candidates both ways (the local ones held until the answer is sent),
// and the peer connection's states.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/context/queues.hpp"
#include "agent/session/admission.hpp"
#include "agent/session/peer.hpp"
#include "base/error.hpp"
#include "protocol/signal.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/runtime.hpp"

namespace velmora::session {

class PeerSignalling {
 public:
  struct Context {
    std::string session_id;
    std::shared_ptr<state::AgentState> state;
    context::ServerLinkSender& link;  // to the signalling server
    Admission& admission;             // the fingerprints and the grant
  };
  explicit PeerSignalling(Context context) : cx_(std::move(context)) {}

  void set_peer(std::shared_ptr<Peer> pc) { pc_ = std::move(pc); }

  // A message from the signalling server: an offer answered, a grant checked, a remote candidate
  // added; a value ends the session ("bye", a bad offer).
  runtime::Task<std::optional<Status>> on_signal(protocol::SignalPayload payload);
  // The peer connection's new state; a value ends the session.
  std::optional<Status> on_state(rtc::PeerConnectionState s);
  // A local candidate: signalled, or held until the answer has gone.
  runtime::Task<void> on_candidate(rtc::CandidateInit c);

  bool connected() const { return connected_; }
  // The grant or proof is bound to the viewer's DTLS certificate.
  bool bound_to_peer() const;
  // Logs and audits a grant that does not match the offer.
  void grant_dropped();
  // The viewer's a=max-message-size.
  std::size_t max_message() const { return max_message_; }

 private:
  runtime::Task<std::optional<Status>> on_offer(const protocol::SignalPayload::Sdp& sdp);
  void on_grant(const protocol::SignalPayload::SignedGrant& g);
  runtime::Task<void> signal(protocol::SignalPayload payload);

  Context cx_;
  std::shared_ptr<Peer> pc_;
  bool answered_ = false;
  bool connected_ = false;
  std::vector<rtc::CandidateInit> early_candidates_;
  std::size_t max_message_ = 65536;
};

}  // namespace velmora::session
