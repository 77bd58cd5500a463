// The input guard: a process forked before local input is switched off, which switches the
// listed devices back on when the agent's end of its socket closes without a word (the agent
// ended while blocking: a crash, SIGKILL). It needs nothing of the agent to live.
//
// The agent is threaded, so the forked child makes only async-signal-safe calls and never
// returns into the program: it holds an X connection opened before the fork and writes ready-made
// XInput2 requests on it. It leaves the agent's process group, ignores the signals a terminal or
// a session's end sends, and ends with the agent or the X server, whichever goes first.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "agent/desktop/src/xcb.hpp"
#include "base/error.hpp"
#include "platform/os.hpp"

namespace velmora::desktop {

class InputGuard {
 public:
  // Forks the guard with `conn` (XInput 2 present), which it takes over.
  static Result<InputGuard> start(x11::Connection conn);
  InputGuard(InputGuard&& o) noexcept;
  InputGuard& operator=(InputGuard&&) = delete;
  InputGuard(const InputGuard&) = delete;
  // Dismisses the guard, which ends without switching anything on, and reaps it.
  ~InputGuard();

  // Lists a device to switch back on; called before the device is switched off. Fails when the
  // guard is gone.
  Status add(std::uint16_t device);

  // Has the guard switch the listed devices on and waits for it to end.
  void switch_on();

  pid_t pid() const noexcept { return pid_; }

 private:
  InputGuard(pid_t pid, platform::Fd ctl) : pid_(pid), ctl_(std::move(ctl)) {}

  pid_t pid_ = -1;
  platform::Fd ctl_;  // the agent's end of the socket
};

}  // namespace velmora::desktop
