// Keeps a login-screen agent ("--console-agent") running while the console shows the login or
// lock screen, and keeps the identity of the last console user for a signed-out console.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/console.hpp"
#include "platform/os.hpp"
#include "runtime/runtime.hpp"
#include "sas/paths.hpp"
#include "sas/stop.hpp"

namespace velmora::sas {

// The process groups of started agents; closing the last share kills every one still alive.
class KillJob {
 public:
  KillJob() = default;
  KillJob(const KillJob&) = delete;
  KillJob& operator=(const KillJob&) = delete;
  ~KillJob();
  void add(pid_t group);
  void remove(pid_t group);

 private:
  std::mutex m_;
  std::set<pid_t> groups_;
};

// A started login-screen agent: the leader of its own process group, watched through a pidfd.
struct ConsoleAgentChild {
  Clock::time_point started;
  pid_t pid = 0;
  platform::Fd process;  // pidfd
  std::uint32_t session = 0;
  std::optional<Clock::time_point> stop_since;
  bool ended_by_supervisor = false;
};

// How an agent ended: an exit code, or the signal that killed it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// Whether the child has exited (and reaps it), without waiting; none while it runs or when the
// test fails.
std::optional<ChildExit> poll_child(ConsoleAgentChild& child);
// Kills the child's process group; failures are ignored.
void end_child(ConsoleAgentChild& child);

struct NotStarted {};
// Not started, and not to be while the console stays as it is: why (a console session of root's;
// the networked agent never keeps root).
struct Refused {
  std::string why;
};
// Started, not started (no identity, no file, or the app works with it elsewhere), refused, or
// the error.
using LaunchOutcome = std::variant<ConsoleAgentChild, NotStarted, Refused, Error>;

struct LaunchEnv {
  SasPaths paths;
  platform::LoginSessionSource sessions;
  // The program started as the agent; "/proc/self/exe" is this one.
  std::filesystem::path program = "/proc/self/exe";
  std::shared_ptr<Clock> clock = real_clock();
  std::function<std::optional<std::filesystem::path>(std::uint32_t)> identity_path_of;
  std::function<bool(const std::filesystem::path&, std::uint32_t)> app_elsewhere;
  // Whose rights the agent keeps in a session (logind's UID of it when empty).
  std::function<std::optional<uid_t>(std::uint32_t)> agent_uid_of;
};

// Fills the seams left empty with the real session queries.
LaunchEnv with_defaults(LaunchEnv env);

// Copies the identity into `folder` (root-only) after checking it: a regular file owned by
// `owner`, not writable by group or others, reached without symbolic links. Returns the copy.
Result<std::filesystem::path> copy_checked_identity(const std::filesystem::path& identity,
                                                    uid_t owner,
                                                    const std::filesystem::path& folder);

// Starts the agent in the console session. It keeps only the rights of the session's user (the
// greeter's account at the login screen) once its marker is held; a session of uid 0 is refused,
// as the agent parses what the network sends and never runs as root, so what it uses is prepared
// for that uid here, in the root-only state folder "console" (mode 0711): the checked identity
// copy handed to the uid, a home folder "home-<uid>" of the uid's own for its configuration and
// queues, and a copy "Xauthority-<uid>" of the display's X authority. Its log files go to
// VELMORA_LOG_DIR, else the root-owned "console/logs", opened before it gives up root.
LaunchOutcome launch_console_agent(const platform::ConsoleState& state,
                                   const std::shared_ptr<KillJob>& job, const LaunchEnv& env);

// The identity of the last console user: its path and the user who owns it.
struct LastIdentity {
  std::filesystem::path path;
  uid_t owner = 0;
};
// The stored identity of the last console user, or none.
std::optional<LastIdentity> read_last_identity(const SasPaths& paths);
// Stores the session user's identity path when its file exists; true when stored (or already).
bool remember_identity(std::uint32_t session_id, const LaunchEnv& env);

struct SupervisorEnv {
  std::shared_ptr<Clock> clock = real_clock();
  std::function<std::optional<platform::ConsoleState>()> console_state;
  std::function<bool(std::uint32_t)> remember_identity;
  std::function<LaunchOutcome(const platform::ConsoleState&, std::shared_ptr<KillJob>)> launch;
  std::chrono::milliseconds cycle{1000};
  // Called when a cycle is done, before its wait.
  std::function<void()> idle;
};

// The real seams for `paths`.
SupervisorEnv supervisor_env(const LaunchEnv& launch);

// Runs until `stop`; the agent still running then is ended.
runtime::Task<void> supervise_console_agent(runtime::Runtime& rt, StopReceiver stop,
                                            SupervisorEnv env);

}  // namespace velmora::sas
