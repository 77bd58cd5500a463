/*
 * Runs the agent's side of the WebRTC offer and answer exchange and feeds the admission what it
 * learns on the way. An offer is parsed, checked against earlier ones, applied and answered; local
 * candidates wait until the answer is out. A signed grant may come before or after the offer, so
 * it is matched at both points. Handlers return an empty optional to let the session go on and a
 * Status to end it.
 */
#include "agent/session/peer_signalling.hpp"

#include <utility>
#include <variant>

#include "agent/session/offer.hpp"
#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"
#include "protocol/proof.hpp"
#include "rtc/sdp.hpp"

namespace velmora::session {

namespace {

constexpr std::string_view kTarget = "agent::session";

std::string_view peer_state_name(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::New:
      return "new";
    case rtc::PeerConnectionState::Connecting:
      return "connecting";
    case rtc::PeerConnectionState::Connected:
      return "connected";
    case rtc::PeerConnectionState::Disconnected:
      return "disconnected";
    case rtc::PeerConnectionState::Failed:
      return "failed";
    case rtc::PeerConnectionState::Closed:
      return "closed";
    // Leaves the switch for the return below, which also covers a value outside the enumeration.
    case rtc::PeerConnectionState::Unspecified:
      break;
  }
  return "unspecified";
}

}  // namespace

runtime::Task<void> PeerSignalling::signal(protocol::SignalPayload payload) {
  protocol::AgentToServer msg{protocol::AgentToServer::Signal{cx_.session_id, std::move(payload)}};
  co_await cx_.link.send(std::move(msg));
}

runtime::Task<std::optional<Status>> PeerSignalling::on_signal(protocol::SignalPayload payload) {
  if (auto* sdp = std::get_if<protocol::SignalPayload::Sdp>(&payload.value)) {
    // Descriptions of another type are ignored rather than ending the session.
    if (sdp->sdp_type != "offer") co_return std::nullopt;
    co_return co_await on_offer(*sdp);
  }
  if (auto* g = std::get_if<protocol::SignalPayload::SignedGrant>(&payload.value)) {
    on_grant(*g);
    co_return std::nullopt;
  }
  if (auto* ice = std::get_if<protocol::SignalPayload::Ice>(&payload.value)) {
    // One unusable candidate is no reason to stop, since another may still connect; it is only
    // logged.
    if (auto s = pc_->add_ice_candidate(
            rtc::CandidateInit{ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt});
        !s)
      log::event(log::Level::Debug, kTarget, {{"session", cx_.session_id}},
                 "ignoring remote candidate: {}", s.error());
    co_return std::nullopt;
  }
  co_return Status{};  // "bye"
}

runtime::Task<std::optional<Status>> PeerSignalling::on_offer(
    const protocol::SignalPayload::Sdp& sdp) {
  auto offer = parse_offer(sdp.sdp);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  // DTLS checks the viewer's certificate against the fingerprint of the first offer; a later
  // offer must not name another certificate.
  if (!cx_.admission.same_certificate(offer->fingerprint))
    co_return std::unexpected(Error("a later offer changes the DTLS fingerprint"));
  if (auto s = pc_->set_remote_description(*offer); !s)
    co_return std::unexpected(std::move(s.error()).context("set remote description"));
  // An offer that names no limit leaves the earlier one in force.
  if (offer->max_message_size) max_message_ = *offer->max_message_size;
  auto answer = pc_->create_answer();
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("create answer"));
  if (auto s = pc_->set_local_description(*answer); !s)
    co_return std::unexpected(std::move(s.error()).context("set local description"));
  // The fingerprint is read here because the answer's text is moved into the reply further down.
  auto answer_fp = protocol::sdp_fingerprint(*answer);
  if (!answer_fp) co_return std::unexpected(Error("answer has no fingerprint"));
  // Both fingerprints must be recorded before check_grant, which tests a grant that came ahead of
  // this offer.
  cx_.admission.answered(offer->fingerprint, std::move(*answer_fp));
  if (!cx_.admission.check_grant()) grant_dropped();
  protocol::SignalPayload reply{protocol::SignalPayload::Sdp{"answer", std::move(*answer)}};
  co_await signal(std::move(reply));
  answered_ = true;
  // The list is taken out whole, so the loop owns what it walks across the awaits and a later
  // offer does not send the same candidates again.
  for (auto& c : std::exchange(early_candidates_, {})) {
    protocol::SignalPayload ice{
        protocol::SignalPayload::Ice{c.candidate, c.sdp_mid, c.sdp_mline_index}};
    co_await signal(std::move(ice));
  }
  co_return std::nullopt;
}

// A mismatch costs the viewer the grant, not the session: it is logged and audited as an alarm,
// and the callers carry on.
void PeerSignalling::grant_dropped() {
  log::event(log::Level::Warn, kTarget, {{"session", cx_.session_id}},
             "grant does not match the offer; ignored");
  cx_.state->record_audit("alarm",
                          {{"reason", "grant_fingerprint_mismatch"}, {"session", cx_.session_id}});
}

void PeerSignalling::on_grant(const protocol::SignalPayload::SignedGrant& g) {
  auto verified = cx_.state->verify_viewer_grant(g.grant, g.signature);
  // A grant that fails verification never reaches the admission, and the reason goes into the
  // audit with the prefix "grant_".
  if (!verified) {
    log::event(log::Level::Warn, kTarget, {{"session", cx_.session_id}},
               "managed-access grant rejected: {}", verified.error());
    cx_.state->record_audit("alarm",
                            {{"reason", "grant_" + verified.error()}, {"session", cx_.session_id}});
    return;
  }
  log::event(log::Level::Info, kTarget, {{"session", cx_.session_id}, {"user", verified->user}},
             "managed-access grant accepted");
  // Moves the grant away, so the log line that names the user has to come first.
  if (!cx_.admission.set_grant(std::move(*verified))) grant_dropped();
}

// Asks about the certificate the connection itself reports, not about one named in an offer.
bool PeerSignalling::bound_to_peer() const {
  return cx_.admission.names_certificate(pc_->remote_certificate());
}

std::optional<Status> PeerSignalling::on_state(rtc::PeerConnectionState s) {
  log::event(log::Level::Info, kTarget, {{"session", cx_.session_id}}, "peer state: {}",
             peer_state_name(s));
  switch (s) {
    // Video and audio are sent only once this is set; frames that come earlier are thrown away by
    // the session.
    case rtc::PeerConnectionState::Connected:
      connected_ = true;
      break;
    // A lost connection ends the session at once with a good status; no time is allowed for it to
    // recover.
    case rtc::PeerConnectionState::Disconnected:
    case rtc::PeerConnectionState::Failed:
    case rtc::PeerConnectionState::Closed:
      return Status{};
    default:
      break;
  }
  return std::nullopt;
}

// The remote side needs the answer before candidates are of use to it, so early ones are held and
// sent by on_offer in the order they came.
runtime::Task<void> PeerSignalling::on_candidate(rtc::CandidateInit c) {
  if (!answered_) {
    early_candidates_.push_back(std::move(c));
    co_return;
  }
  protocol::SignalPayload ice{
      protocol::SignalPayload::Ice{c.candidate, c.sdp_mid, c.sdp_mline_index}};
  co_await signal(std::move(ice));
}

}  // namespace velmora::session
