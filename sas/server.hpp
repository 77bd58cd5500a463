// The service's socket server: one request line per connection, answered with one reply line.
// A request is served only for this program running as the console session's user or root in
// the console session, at most once every 2 s. "This program" is the binary installed at the
// service's path, owned by root and writable by nobody else: the file the service runs, or its
// successor that a package upgrade put at that path. Connections are capped per uid, and those
// of callers that may ask also in all: other users' connections never take their slots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/console.hpp"
#include "runtime/runtime.hpp"
#include "sas/stop.hpp"

namespace velmora::sas {

// Who is on the other end of a connection (SO_PEERCRED).
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};

struct ServerEnv {
  std::filesystem::path socket_path;
  // The rate limit's clock.
  std::shared_ptr<Clock> clock = real_clock();
  // The installed executable a peer must run; empty means this process's own.
  std::filesystem::path program;
  std::function<std::optional<platform::ConsoleState>()> console = [] {
    return platform::console_state();
  };
  // The peer's session: logind's answer for its pid; for root, its XDG_SESSION_ID.
  std::function<std::optional<std::uint32_t>(const Peer&)> client_session;
  // The send; run on the blocking pool.
  std::function<Status()> send;
  std::chrono::milliseconds read_deadline{2000};
  std::chrono::milliseconds accept_pause{1000};
  std::size_t max_clients = 16;
  std::size_t max_clients_per_uid = 4;
};

// The default peer session lookup.
std::optional<std::uint32_t> peer_session(const Peer& peer);

// Serves until `stop`; errors only while starting: "create pipe {path}: {}".
runtime::Task<Status> serve_pipe(runtime::Runtime& rt, StopReceiver stop, ServerEnv env);

}  // namespace velmora::sas
