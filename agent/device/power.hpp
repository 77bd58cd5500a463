// Power actions of the device through logind: keeping the machine awake while viewers are
// connected, locking the agent's session and restarting. In a dry run they only log.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/state/agent_state.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmora::device {

struct PowerEnv {
  std::string bus_address;          // logind's bus; empty means the system bus
  std::string session_bus_address;  // the screen saver's bus; empty means the session bus
  std::string display;              // the X display whose screen saver is held off; empty: DISPLAY
  std::shared_ptr<Clock> clock;     // the restart's wait; null means the real clock
  // How often the keep-awake thread looks at its stop flag (and retakes a lost inhibitor): the
  // inhibitor outlives its release by at most this long.
  std::chrono::milliseconds keep_awake_period = std::chrono::seconds(1);
  // How long a lock has to show in the session's LockedHint.
  std::chrono::milliseconds lock_deadline = std::chrono::seconds(3);
};

// Starts the "keep-awake" thread, which holds a "sleep:idle" inhibitor ("Velmora", mode "block"),
// where the desktop has one a screen-saver inhibit, and where there is an X display its own
// screen saver and display power saving suspended (MIT-SCREEN-SAVER, which ends with the
// process), until the handle's stop flag is set (it releases them at its next wake-up) or the
// handle goes (the thread releases them at once and is joined). Nothing in a dry run or when the
// thread cannot start.
std::optional<state::KeepAwakeHandle> keep_awake(bool dry_run, const PowerEnv& env = {});

// Locks the logind session this process belongs to and waits for the lock to show (LockedHint;
// a screen saver that is on is no lock) within the deadline; a failure is logged and returned.
Status lock_workstation(bool dry_run, const PowerEnv& env = {});

// Restarts the machine 5 s from now on a thread of its own (logind Reboot, no questions asked);
// an error only when that thread cannot start.
Status restart_computer(bool dry_run, const PowerEnv& env = {});

}  // namespace velmora::device
