// Self-update: when to look for a new version, how long each step may take, when the running
// program may be replaced, what the owner is told and what the tray shows meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/state/agent_state.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "host-app/context/app_context.hpp"
#include "host-app/update/progress.hpp"
#include "host-app/update/updater.hpp"
#include "runtime/runtime.hpp"

namespace velmora::host::update {

// What self-update needs of the desktop shell. Each call is best effort and may come from any
// thread of the runtime.
class Shell {
 public:
  virtual ~Shell() = default;
  // The labels of the web-view windows that exist now ("main", "notice", "viewer-0", ...).
  virtual std::vector<std::string> window_labels() = 0;
  // Shows a desktop notification; not waited for, failures ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Ends the application and starts the executable again.
  virtual void request_restart() = 0;
};

// The update task's inputs (the application handle of the shell and the agent's parts).
struct UpdateInputs {
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Progress> progress;
  std::shared_ptr<Clock> clock;
  runtime::Runtime* runtime = nullptr;  // the task's executor and blocking pool
  // True while a login-screen agent serves this device.
  std::function<bool()> login_screen_agent_active;
  // The run marker's hooks around the install.
  std::function<void()> clear_run_marker;
  std::function<void()> start_crash_reporting;
  // The updater's trust, cap and installation (its public key is set by the task).
  UpdaterOptions updater;
};

inline constexpr Clock::duration kFirstCycleDelay = std::chrono::seconds(5);
inline constexpr Clock::duration kCyclePause = std::chrono::seconds(3600);
inline constexpr Clock::duration kBusyRetest = std::chrono::seconds(30);
inline constexpr Clock::duration kInstallNoticePause = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(3600);

// Starts the update task, or logs that self-update is off when the build has no public key.
void start_update_check(UpdateInputs inputs);

// The update task: the first cycle after 5 s, then one 3600 s after each cycle ended.
runtime::Task<void> update_loop(UpdateInputs inputs, std::string pubkey);

// One check and, when a newer version is offered, download, wait and install; the error is
// the cycle's text.
runtime::Task<Status> run_update_cycle(const UpdateInputs& inputs, const std::string& pubkey);

// True when replacing the program now would cut somebody off.
bool any_session_busy(const UpdateInputs& inputs);

// A desktop notification titled "Velmora 업데이트".
void notify_update(const UpdateInputs& inputs, const std::string& body);

// The whole-number percentage of `received` of `total`; none without a total (or a total of 0).
std::optional<std::uint8_t> download_percent(std::uint64_t received,
                                             std::optional<std::uint64_t> total);

// The download's percentage as the tray shows it: feed() answers the new value only when it
// differs from the last one shown.
class PercentTracker {
 public:
  std::optional<std::optional<std::uint8_t>> feed(std::uint64_t chunk,
                                                  std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::optional<std::uint8_t>> last_;
};

}  // namespace velmora::host::update
