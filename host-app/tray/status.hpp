// The status task: once a second, or at once when the UI-change signal fires, it compares the
// agent's status with what it saw last and updates the tray, the notice window and the desktop
// notifications through the shell's StatusView.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/agent_state.hpp"
#include "base/clock.hpp"
#include "host-app/update/progress.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velmora::host::tray {

// What the status task and the tray handlers need of the shell's windows and tray. Every call is
// best effort; calls come from the runtime's threads.
class StatusView {
 public:
  virtual ~StatusView() = default;
  // The tray menu's "version" item.
  virtual void set_version_text(const std::string& text) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // A desktop notification with a title and a body, nothing else.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Sets the notice window's size (logical pixels), then puts it in the bottom-right corner of
  // its monitor's work area.
  virtual void resize_notice(int width, int height) = 0;
  // Un-minimizes the notice window, keeps it above other windows and shows it, in this order.
  virtual void show_notice() = 0;
  virtual void hide_notice() = 0;
  // Shows, un-minimizes and focuses the main window when it exists.
  virtual void show_main() = 0;
};

inline constexpr Clock::duration kStatusTick = std::chrono::seconds(1);

struct StatusInputs {
  std::shared_ptr<state::AgentState> state;
  // The agent state's UI-change signal (the agent context's `signals->ui_changed`, held through
  // an aliasing pointer that shares the signals' ownership).
  std::shared_ptr<runtime::Notify> ui_changed;
  std::shared_ptr<const update::Progress> progress;
  std::shared_ptr<StatusView> view;
  std::shared_ptr<Clock> clock;
  // The version item's own text ("Velmora {version}").
  std::string base_text;
};

// The status task's state between wake-ups.
class StatusWatcher {
 public:
  explicit StatusWatcher(StatusInputs inputs) : in_(std::move(inputs)) {}

  // One pass after a wake-up: progress text, tooltip, arrived files, new connections, the
  // financial-window guard, the notice window and connection requests.
  void tick();

 private:
  void announce_arrivals();
  void sync_notice(std::size_t connected, bool any_new, bool guard);

  StatusInputs in_;
  std::optional<std::string> last_progress_text_;
  std::vector<state::ArrivedFile> arrival_batch_;
  std::set<std::string> seen_connected_;
  std::set<std::string> seen_pending_;
  std::size_t shown_count_ = 0;
  bool shown_collapsed_ = false;
  bool guard_shown_ = false;
};

// The status task: waits up to one tick or until `ui_changed` fires, then runs a pass; never
// returns.
runtime::Task<void> run_status_watcher(StatusInputs inputs);

// The tray menu's handler: "open" shows the main window, "show-notice" expands the notice,
// "quit" calls `quit`; other ids are ignored.
void on_tray_menu(std::string_view id, state::AgentState& state, StatusView& view,
                  const std::function<void()>& quit);

}  // namespace velmora::host::tray
