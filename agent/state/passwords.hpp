// The secrets a viewer can prove (the one-time password, the permanent password and the
// connection code the server assigned), the server's pinned key and the grants it signs.
// The one-time password and the code each have a lock of their own; setting the permanent
// password takes the one-time-password lock inside the configuration lock, the only nested pair.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/live_config.hpp"
#include "agent/state/otp.hpp"
#include "agent/state/status.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/signal.hpp"

namespace velmora::state {

// Grant nonces already used, with their expiry in seconds since the epoch.
using GrantReplayCache = std::map<std::string, std::uint64_t>;

// The code the server assigned to this device, held with its password key.
struct ConnectionCode {
  std::optional<std::uint64_t> expires_at;
  std::string code;
  std::string display;
  bool pinned = false;
  Key hash{};
};

// True when the verification mode yields a one-time or permanent key in this record.
bool has_password_hash(const OneTimePassword& otp, Verification verification);

class Passwords {
 public:
  Passwords(LiveConfig& config, OneTimePassword otp, const Clock& clock)
      : config_(config), clock_(clock), otp_(std::move(otp)) {}

  // --- One-time and permanent password.
  // The keys that count for the verification mode, the connection code's included.
  std::vector<Key> auth_secrets(Verification verification) const;
  bool has_auth_secret(Verification verification) const;
  std::vector<std::uint8_t> auth_salt() const;
  std::string current_otp() const;
  Status refresh_otp();
  // Counts one failed proof; true when the code was renewed.
  Result<bool> note_otp_failure();
  Result<std::string> rotate_otp();
  // A new one-time password of the given length and alphabet.
  Status reissue_otp(std::size_t length, bool digits_only);
  Status set_permanent_password(std::string_view text);

  // --- Connection code and pinned server key.
  void set_code(const std::string& code, bool pinned, std::optional<std::uint64_t> expires_at);
  std::optional<PinnedCode> code_snapshot() const;
  Status pin_server_key(const std::string& key, const std::string& server_url);
  std::optional<std::array<std::uint8_t, 32>> pinned_server_key() const;
  // Verifies a grant for this device with the pinned key; the caller has checked that the device
  // is a company device of the server in use.
  std::expected<protocol::Grant, std::string> verify_grant(std::string_view grant,
                                                           std::string_view signature,
                                                           std::string_view device_id);

 private:
  LiveConfig& config_;
  const Clock& clock_;
  mutable std::mutex otp_mu_;
  OneTimePassword otp_;
  mutable std::mutex code_mu_;
  std::optional<ConnectionCode> code_;
  mutable std::mutex grant_replay_mu_;
  GrantReplayCache grant_replay_;
};

}  // namespace velmora::state
