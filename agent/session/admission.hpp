// Admission of one viewer as a state machine without effects: the session tells it what happened
// (the control channel opened, an offer or a grant arrived, a proof was checked, the host
// clicked, the deadline passed) and carries out the step it answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/control.hpp"
#include "protocol/proof.hpp"
#include "protocol/signal.hpp"
#include "protocol/ui.hpp"

namespace velmora::session {

namespace admission_step {
struct Wait {};
// Send auth_challenge with the challenge.
struct Challenge {};
// Send pending with the reason and wait for the host.
struct AskHost {
  std::string reason;
};
// Let the viewer in: "grant", "password" or "host".
struct Admit {
  std::string_view via;
};
// Send auth_result {false, reason} (after leaving the registry when `leave`), then close when
// given; the session ends.
struct Refuse {
  std::string reason;
  std::optional<protocol::CloseReason> close;
  bool leave = false;
};
}  // namespace admission_step
using AdmissionStep =
    std::variant<admission_step::Wait, admission_step::Challenge, admission_step::AskHost,
                 admission_step::Admit, admission_step::Refuse>;

class Admission {
 public:
  using Challenge = std::array<std::uint8_t, 32>;

  struct Settings {
    protocol::Approval approval = protocol::Approval::Both;
    bool has_secret = false;  // a password of the verification in force is set
  };

  // The control channel opened: none when it had opened before (nothing is sent again), else
  // the step after hello. `random` becomes the challenge if one is sent.
  std::optional<AdmissionStep> open(const Settings& settings, const Challenge& random);

  // An offer's fingerprint line: false when a later offer names another certificate than the
  // first.
  bool same_certificate(const protocol::SdpFingerprint& offer_fp) const;
  // The first answered offer's fingerprint line and the answer's fingerprint; later ones are kept
  // out.
  void answered(const protocol::SdpFingerprint& offer_fp, std::string answer_fp);
  // Whether `der`, the certificate DTLS verified, is the one the offer's first fingerprint line
  // names, digested with that line's hash. DTLS accepts a certificate that any line it can check
  // names, while grants and proofs are bound to the first line: an unknown hash name, another
  // digest or no certificate yet binds nothing.
  bool names_certificate(const std::optional<std::vector<std::uint8_t>>& der) const;
  bool fingerprints_known() const { return offer_fp_ && answer_fp_; }
  const std::optional<std::string>& offer_fp() const { return offer_fp_; }
  const std::optional<std::string>& answer_fp() const { return answer_fp_; }

  // A verified grant. False (the grant dropped) when it names another certificate than the
  // offer; checked again when the offer comes after it.
  bool set_grant(protocol::Grant grant);
  bool check_grant();
  void drop_grant() { grant_.reset(); }
  const std::optional<protocol::Grant>& grant() const { return grant_; }

  // Whether a proof is looked at now: challenged, and not waiting for the host.
  bool takes_proof() const { return challenged_ && !pending_ && !via_; }
  // Whether a proof matches one of the keys, for the challenge and the fingerprints.
  bool proof_matches(std::span<const protocol::Key> keys,
                     std::span<const std::uint8_t> proof) const;
  AdmissionStep proof_checked(bool match, protocol::Approval approval);
  AdmissionStep rate_limited() const;

  AdmissionStep host_accepted();
  AdmissionStep host_rejected() const;
  AdmissionStep deadline() const;

  const Challenge& challenge() const { return challenge_; }
  const std::optional<std::string>& pending_reason() const { return pending_; }
  // How the viewer was let in; none before.
  std::optional<std::string_view> admitted_via() const { return via_; }

 private:
  AdmissionStep ask_host(std::string reason);
  AdmissionStep admit(std::string_view via);

  bool opened_ = false;
  bool challenged_ = false;
  Challenge challenge_{};
  std::optional<std::string> pending_;
  std::optional<std::string_view> via_;
  std::string offer_hash_;
  std::optional<std::string> offer_fp_;
  std::optional<std::string> answer_fp_;
  std::optional<protocol::Grant> grant_;
};

}  // namespace velmora::session
