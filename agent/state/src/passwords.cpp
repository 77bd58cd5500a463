#include "agent/state/passwords.hpp"

#include "agent/state/grant.hpp"

#include <algorithm>

#include "base/secret_bytes.hpp"
#include "platform/log.hpp"
#include "protocol/code.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {

namespace {

constexpr std::uint32_t kOtpFailureLimit = 10;

}  // namespace

bool has_password_hash(const OneTimePassword& otp, Verification verification) {
  switch (verification) {
    case Verification::Otp:
    case Verification::Both:
      return true;
    case Verification::Permanent:
      return otp.permanent.has_value();
  }
  return false;
}

std::vector<Key> Passwords::auth_secrets(Verification verification) const {
  std::vector<Key> keys;
  {
    std::lock_guard lock(otp_mu_);
    if (verification != Verification::Permanent) keys.push_back(otp_.hash);
    if (verification != Verification::Otp && otp_.permanent) keys.push_back(*otp_.permanent);
  }
  std::lock_guard lock(code_mu_);
  if (code_) keys.push_back(code_->hash);
  return keys;
}

bool Passwords::has_auth_secret(Verification verification) const {
  {
    std::lock_guard lock(code_mu_);
    if (code_) return true;
  }
  std::lock_guard lock(otp_mu_);
  return has_password_hash(otp_, verification);
}

std::vector<std::uint8_t> Passwords::auth_salt() const {
  std::lock_guard lock(otp_mu_);
  return otp_.salt;
}

std::string Passwords::current_otp() const {
  std::lock_guard lock(otp_mu_);
  return otp_.code;
}

Status Passwords::refresh_otp() {
  std::lock_guard lock(otp_mu_);
  auto code = renew_one_time_code(otp_);
  if (!code) return std::unexpected(std::move(code.error()));
  wipe(*code);
  return {};
}

Result<bool> Passwords::note_otp_failure() {
  std::lock_guard lock(otp_mu_);
  otp_.failures += 1;
  if (otp_.failures < kOtpFailureLimit) return false;
  auto code = renew_one_time_code(otp_);
  if (!code) return std::unexpected(std::move(code.error()));
  wipe(*code);
  return true;
}

Result<std::string> Passwords::rotate_otp() {
  std::lock_guard lock(otp_mu_);
  return renew_one_time_code(otp_);
}

Status Passwords::reissue_otp(std::size_t length, bool digits_only) {
  std::lock_guard lock(otp_mu_);
  otp_.length = length;
  otp_.digits_only = digits_only;
  auto code = renew_one_time_code(otp_);
  if (!code) return fail("cannot issue one-time password: {:#}", code.error());
  return {};
}

Status Passwords::set_permanent_password(std::string_view text) {
  auto change = config_.change();
  AgentConfig copy = change.live();
  std::optional<Key> key;
  if (!text.empty()) {
    if (auto broken = check_permanent_password(text)) return fail(std::move(*broken));
    auto salt = protocol::base64_decode(copy.salt);
    if (!salt) return fail(salt.error().what());
    key = derive_key(text, *salt);
    copy.permanent =
        PermanentPassword{protocol::base64_encode(*key), protocol::kPasswordIterations};
  } else {
    const Settings& live = change.live().settings;
    if (live.approval == Approval::Password && live.verification == Verification::Permanent)
      return fail(
          "clearing the permanent password would lock everyone out (password-only approval with "
          "permanent verification)");
    copy.permanent.reset();
  }
  if (auto saved = change.commit(std::move(copy)); !saved)
    return fail("cannot save password: {:#}", saved.error());
  std::lock_guard otp_lock(otp_mu_);
  otp_.permanent = key;
  if (key) wipe(*key);
  return {};
}

void Passwords::set_code(const std::string& code, bool pinned,
                         std::optional<std::uint64_t> expires_at) {
  auto salt = auth_salt();
  ConnectionCode next{expires_at, code, protocol::format_code(code), pinned,
                      derive_key(code, salt)};
  bool changed;
  {
    std::lock_guard lock(code_mu_);
    changed = !code_ || code_->code != code;
    code_ = std::move(next);
  }
  if (changed)
    log::info("velmora::local", "a new connection code is in force{}", pinned ? " (pinned)" : "");
}

std::optional<PinnedCode> Passwords::code_snapshot() const {
  std::lock_guard lock(code_mu_);
  if (!code_) return std::nullopt;
  return PinnedCode{code_->code, code_->display, code_->pinned, code_->expires_at};
}

Status Passwords::pin_server_key(const std::string& key, const std::string& server_url) {
  auto change = config_.change();
  const AgentConfig& live = change.live();
  if (!live.server_key_url || *live.server_key_url != server_url) {
    AgentConfig copy = live;
    copy.server_public_key = key;
    copy.server_key_url = server_url;
    if (!change.commit(std::move(copy))) return fail("cannot save config");
    return {};
  }
  if (live.server_public_key == key) return {};
  return fail("server key changed");
}

std::optional<std::array<std::uint8_t, 32>> Passwords::pinned_server_key() const {
  auto text = config_.read([](const AgentConfig& c) { return c.server_public_key; });
  if (!text) return std::nullopt;
  auto bytes = protocol::base64_decode(*text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<protocol::Grant, std::string> Passwords::verify_grant(std::string_view grant,
                                                                    std::string_view signature,
                                                                    std::string_view device_id) {
  auto key = pinned_server_key();
  if (!key) return std::unexpected("no pinned server key");
  const std::uint64_t now = unix_seconds(clock_);
  std::lock_guard lock(grant_replay_mu_);
  return state::verify_grant(*key, grant, signature, device_id, now, grant_replay_);
}

}  // namespace velmora::state
