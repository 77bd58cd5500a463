// logind, the system's session manager, over D-Bus. Each call opens its own bus connection, so
// calls from several threads never share one. Blocking.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace velmora::platform {

class Logind {
 public:
  // `bus_address` names the bus logind is on; empty means the system bus.
  explicit Logind(std::string bus_address = {}) : address_(std::move(bus_address)) {}

  // Locks the session of that name (LockSession); errors "lock session {}: {}".
  Status lock_session(const std::string& session) const;
  // The name of the session a process belongs to (GetSessionByPID), or none.
  std::optional<std::string> session_of_pid(pid_t pid) const;
  // The process that leads the session (its Leader), or none.
  std::optional<pid_t> session_leader(const std::string& session) const;
  // The session's LockedHint, or none when logind cannot be asked.
  std::optional<bool> locked_hint(const std::string& session) const;
  // The session's LockedHint once it is true, or once the session's properties changed, or
  // after `at_most`; none when logind cannot be asked.
  std::optional<bool> wait_locked_hint(const std::string& session,
                                       std::chrono::milliseconds at_most) const;
  // Takes an inhibitor lock (Inhibit); it holds while the descriptor stays open. Errors
  // "inhibit {what}: {}".
  Result<Fd> inhibit(const std::string& what, const std::string& who, const std::string& why,
                     const std::string& mode) const;
  // Restarts the machine (Reboot) without asking the user for rights; errors "reboot: {}".
  Status reboot() const;

 private:
  std::string address_;
};

}  // namespace velmora::platform
