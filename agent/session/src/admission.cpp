/*
 * Decides step by step whether a viewer gets in; each step is returned as a value for the caller
 * to carry out. open chooses between a grant, a password challenge and a question to the host, and
 * a failed proof may still end in that question. The fingerprints stored by answered bind proof
 * and grant to the connection's certificates, so no proof matches before answered has run.
 */
#include "agent/session/admission.hpp"

#include <utility>

#include "agent/state/grant.hpp"
#include "rtc/sdp.hpp"

namespace velmora::session {

namespace as = admission_step;

std::optional<AdmissionStep> Admission::open(const Settings& settings, const Challenge& random) {
  // A repeated open changes nothing, so it cannot replace the challenge a viewer is already
  // answering.
  if (opened_) return std::nullopt;
  opened_ = true;
  // A grant replaces the password, not the host's click: with approval Click the host is still
  // asked.
  if (grant_) {
    if (settings.approval == protocol::Approval::Click) return ask_host("approval_required");
    return admit("grant");
  }
  // Both without a secret leaves no password to check, so it falls back to the host. Password
  // without a secret is refused just below.
  if (settings.approval == protocol::Approval::Click ||
      (settings.approval == protocol::Approval::Both && !settings.has_secret))
    return ask_host("approval_required");
  if (!settings.has_secret) return as::Refuse{"no_password", std::nullopt, false};
  challenge_ = random;
  challenged_ = true;
  return as::Challenge{};
}

bool Admission::same_certificate(const protocol::SdpFingerprint& offer_fp) const {
  return !offer_fp_ || state::fingerprint_eq(*offer_fp_, offer_fp.digest);
}

void Admission::answered(const protocol::SdpFingerprint& offer_fp, std::string answer_fp) {
  if (offer_fp_) return;
  offer_hash_ = offer_fp.hash;
  offer_fp_ = offer_fp.digest;
  answer_fp_ = std::move(answer_fp);
}

bool Admission::names_certificate(const std::optional<std::vector<std::uint8_t>>& der) const {
  return offer_fp_ && der && rtc::Fingerprint{offer_hash_, *offer_fp_}.matches(*der);
}

bool Admission::set_grant(protocol::Grant grant) {
  grant_ = std::move(grant);
  return check_grant();
}

bool Admission::check_grant() {
  // A grant set before the offer is known passes for now. answered does not repeat this check, so
  // check_grant has to be called after it.
  if (!grant_ || !offer_fp_ || state::fingerprint_eq(grant_->viewer_fp, *offer_fp_)) return true;
  grant_.reset();
  return false;
}

bool Admission::proof_matches(std::span<const protocol::Key> keys,
                              std::span<const std::uint8_t> proof) const {
  if (!offer_fp_ || !answer_fp_) return false;
  bool match = false;
  // The loop has no early exit, so its length does not depend on which key matched.
  for (const auto& key : keys) {
    const auto mac = protocol::auth_proof_mac(key, challenge_, *offer_fp_, *answer_fp_);
    if (protocol::ct_eq(mac, proof)) match = true;
  }
  return match;
}

AdmissionStep Admission::proof_checked(bool match, protocol::Approval approval) {
  if (match) return admit("password");
  if (approval != protocol::Approval::Password) return ask_host("wrong_password");
  return as::Refuse{"wrong_password", std::nullopt, true};
}

AdmissionStep Admission::rate_limited() const {
  return as::Refuse{"rate_limited", protocol::CloseReason::RateLimited, true};
}

AdmissionStep Admission::host_accepted() {
  // The host's answer counts only while a question is open; before one, or once the viewer is
  // admitted, it changes nothing.
  if (!pending_ || via_) return as::Wait{};
  return admit("host");
}

AdmissionStep Admission::host_rejected() const {
  if (!pending_ || via_) return as::Wait{};
  return as::Refuse{"rejected", protocol::CloseReason::Rejected, false};
}

AdmissionStep Admission::deadline() const {
  return as::Refuse{"timeout", std::nullopt, false};
}

AdmissionStep Admission::ask_host(std::string reason) {
  pending_ = reason;
  return as::AskHost{std::move(reason)};
}

AdmissionStep Admission::admit(std::string_view via) {
  pending_.reset();
  via_ = via;
  return as::Admit{via};
}

}  // namespace velmora::session
