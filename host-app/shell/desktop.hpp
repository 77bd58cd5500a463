// The desktop host: the GtkApplication "com.quillfen.velmora" (one per session: a second start
// hands over to the first and ends), its set-up (crash reporting, the agent, start at login, the
// update task, the notice and main windows) and its event loop on the main thread.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/start/start.hpp"
#include "agent/state/agent_state.hpp"
#include "host-app/context/app_context.hpp"
#include "host-app/shell/launch.hpp"
#include "runtime/runtime.hpp"

namespace velmora::host::shell {

struct DesktopLaunch {
  bool autostart = false;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<const AppContext> context;
  // The agent's start parameters; the hook of the viewer windows is set by set-up.
  std::function<start::AgentLaunch()> agent_launch;
  // Signals that end the event loop (blocked in every thread; a thread of the host waits on
  // them). None: no such thread.
  std::optional<sigset_t> stop_signals;
  EnvReader env = process_env();
};

struct DesktopOutcome {
  int exit_code = 0;
  bool restart = false;                   // the executable is to be started again
  std::optional<std::string> no_display;  // why no window can be shown: run headless
};

// Runs the desktop host until it is asked to end; returns at once with `no_display` set when
// no display server can be reached.
DesktopOutcome run_desktop(DesktopLaunch launch);

// Keeps the start-at-login entry current unless the owner turned it off.
void apply_start_at_login(const state::AgentState& state);

}  // namespace velmora::host::shell
