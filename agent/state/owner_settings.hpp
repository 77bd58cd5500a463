// The owner's settings in force: the copy every reader takes (narrowed at the login screen), the
// limits every change respects, the owner's change and the server's policy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/state/live_config.hpp"
#include "agent/state/settings.hpp"
#include "base/error.hpp"
#include "protocol/signal.hpp"

namespace velmora::state {

// What the settings call elsewhere. An empty hook does nothing (a rule accepts everything).
struct SettingsHooks {
  // Rules of the device services for watched programs and log files: the first broken rule.
  std::function<std::optional<std::string>(const std::vector<WatchProgram>&)>
      validate_watch_programs;
  std::function<std::optional<std::string>(const std::vector<LogFile>&)> validate_log_files;
  // Wakes the server connection when the watched programs or log files changed.
  std::function<void()> notify_watch_lists_changed;
};

// The owner's limits on settings; the first rule broken, as text.
Status validate_settings(const Settings& settings, bool has_permanent,
                         const SettingsHooks& hooks = {});

// The largest idle time-out a server policy may set (one year): keeps session deadlines finite.
inline constexpr std::uint32_t kMaxPolicyIdleMinutes = 525600;

class OwnerSettings {
 public:
  OwnerSettings(LiveConfig& config, SettingsHooks hooks)
      : config_(config), hooks_(std::move(hooks)) {}

  bool login_screen_mode() const { return login_screen_mode_.load(); }
  // Sets the flag; the previous value.
  bool enter_login_screen_mode() { return login_screen_mode_.exchange(true); }

  // A copy of the settings; at the login screen fewer ways in and fewer default rights.
  Settings snapshot() const;

  // Checks and stores the owner's settings. `connected_sessions` counts the connected viewers,
  // who keep the financial-window guard from being switched off.
  Status update(const Settings& next, const std::function<std::size_t()>& connected_sessions);

  // True when applied, false when the revision is not newer.
  Result<bool> apply_policy(std::uint64_t revision, const protocol::PolicyBody& policy);

 private:
  LiveConfig& config_;
  const SettingsHooks hooks_;
  std::atomic<bool> login_screen_mode_{false};
};

}  // namespace velmora::state
