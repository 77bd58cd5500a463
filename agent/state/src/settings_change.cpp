// Settings validation, the owner's settings change and the server's policy.
#include <algorithm>

#include "agent/state/cidr.hpp"
#include "agent/state/owner_settings.hpp"
#include "protocol/json.hpp"

namespace velmora::state {

Status validate_settings(const Settings& s, bool has_permanent, const SettingsHooks& hooks) {
  if (s.otp_length != 6 && s.otp_length != 8 && s.otp_length != 10)
    return fail("one-time password length must be 6, 8 or 10");
  if (s.max_viewers < 1 || s.max_viewers > 16) return fail("max viewers must be between 1 and 16");
  if (s.idle_minutes > 1440) return fail("idle timeout must be at most 1440 minutes");
  if (auto cidrs = parse_cidr_list(s.allow_cidrs); !cidrs) return fail(cidrs.error().what());
  if (hooks.validate_watch_programs) {
    if (auto broken = hooks.validate_watch_programs(s.watch_programs)) return fail(*broken);
  }
  if (hooks.validate_log_files) {
    if (auto broken = hooks.validate_log_files(s.log_files)) return fail(*broken);
  }
  if (!has_permanent && s.approval == Approval::Password &&
      s.verification == Verification::Permanent)
    return fail("password-only approval with permanent verification needs a permanent password");
  return {};
}

Settings OwnerSettings::snapshot() const {
  Settings s = config_.read([](const AgentConfig& c) { return c.settings; });
  if (login_screen_mode()) {
    if (s.approval == Approval::Both) s.approval = Approval::Password;
    s.lock_on_end = false;
    s.default_permissions.clipboard = false;
    s.default_permissions.file = false;
    s.default_permissions.audio = false;
    s.default_permissions.block_input = false;
  }
  return s;
}

Status OwnerSettings::update(const Settings& next,
                             const std::function<std::size_t()>& connected_sessions) {
  bool has_permanent = config_.read([](const AgentConfig& c) { return c.permanent.has_value(); });
  if (auto ok = validate_settings(next, has_permanent, hooks_); !ok) return ok;
  if (!next.fin_guard) {
    bool guard_on = config_.read([](const AgentConfig& c) { return c.settings.fin_guard; });
    if (guard_on && connected_sessions() > 0)
      return fail("financial screen protection cannot be turned off while someone is connected");
  }
  bool watch_changed;
  {
    auto change = config_.change();
    AgentConfig copy = change.live();
    copy.settings = next;
    const Settings& old = change.live().settings;
    watch_changed = old.watch_programs != next.watch_programs ||
                    old.remote_programs != next.remote_programs || old.log_files != next.log_files;
    if (auto saved = change.commit(std::move(copy)); !saved)
      return fail("cannot save settings: {:#}", saved.error());
  }
  if (watch_changed && hooks_.notify_watch_lists_changed) hooks_.notify_watch_lists_changed();
  return {};
}

Result<bool> OwnerSettings::apply_policy(std::uint64_t revision,
                                         const protocol::PolicyBody& policy) {
  static constexpr std::array<std::string_view, 3> kApprovals =
      protocol::json::EnumSchema<Approval>::names;
  auto change = config_.change();
  if (revision <= change.live().policy_rev) return false;
  AgentConfig copy = change.live();
  Settings& s = copy.settings;
  if (policy.approval) {
    int i = protocol::json::find_name(*policy.approval, kApprovals.data(), kApprovals.size());
    if (i < 0) return fail("unknown approval mode {}", *policy.approval);
    s.approval = static_cast<Approval>(i);
  }
  if (policy.default_permissions) s.default_permissions = *policy.default_permissions;
  // The server may go beyond the owner's limit, but not so far that a session's deadline
  // (last input + the time-out) stops being a representable instant.
  if (policy.idle_minutes) s.idle_minutes = std::min(*policy.idle_minutes, kMaxPolicyIdleMinutes);
  if (policy.allow_cidrs) {
    if (auto cidrs = parse_cidr_list(*policy.allow_cidrs); !cidrs)
      return std::unexpected(std::move(cidrs.error()));
    s.allow_cidrs = *policy.allow_cidrs;
  }
  copy.policy_rev = revision;
  if (auto saved = change.commit(std::move(copy)); !saved)
    return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace velmora::state
