// Login sessions, the console, and the marker a login-screen agent holds while it serves.
//
// Sessions are the kernel's login sessions (/proc/<pid>/sessionid, which logind uses as its
// session ids); the console is the active session of seat0 as logind records it under
// /run/systemd. The marker is an exclusive flock on a file in the service's runtime folder: it
// exists exactly while its holder keeps the lock, and it vanishes with the holder's process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::platform {

// Where session facts come from: logind's records, the process table and logind itself.
struct LoginSessionSource {
  std::filesystem::path run_dir = "/run/systemd";
  std::filesystem::path proc_dir = "/proc";
  std::string bus_address;  // logind's bus; empty means the system bus
};

// Session ids are logind's session names as numbers: a decimal name ("3", the audit session)
// is its value; a name "c<N>" (sessions without an audit id, such as greeters) is N with the
// top bit set. Other names have no id.
std::optional<std::uint32_t> session_id_from_name(std::string_view name);
std::string session_name(std::uint32_t id);

// The logind session of a process from its cgroup ("…/session-<name>.scope"), or none.
std::optional<std::uint32_t> process_session(const std::filesystem::path& proc_pid_dir);

// The session of this process: its cgroup's session, else XDG_SESSION_ID (which the service sets
// for a login-screen agent it starts), else none.
std::optional<std::uint32_t> current_session_id();

struct ConsoleState {
  std::uint32_t session_id = 0;
  std::optional<std::string> user;  // none when nobody is signed in
  bool locked = false;
};

// The active session of seat0, none without one. Blocking.
std::optional<ConsoleState> console_state(const LoginSessionSource& source = {});

// The user signed in to a session (class "user", name trimmed, never empty), or none.
std::optional<std::string> session_user_name(std::uint32_t session_id,
                                             const LoginSessionSource& source = {});

// The X display of a session (its record's DISPLAY), or none.
std::optional<std::string> session_display(std::uint32_t session_id,
                                           const LoginSessionSource& source = {});

// The X authority of a session's display, read for `reader` (the uid it is handed to), where
// the platform keeps it: the file XAUTHORITY names in the environment of the session's leader
// (logind's Leader, else the record's LEADER), else the "-auth" file of the X server of that
// display, the process listening on its socket (/tmp/.X11-unix/X<n>, found by the socket's
// inode in <proc>/net/unix among the processes' descriptors). The process must be root's or the
// reader's, and its file a regular file of the process's owner or the reader, writable by
// nobody else; it is read as read_named_file reads. None when neither gives one.
std::optional<std::string> session_x_authority(std::uint32_t session_id, uid_t reader,
                                               const LoginSessionSource& source = {});

// One variable of a process's environment (<proc>/<pid>/environ), or none.
std::optional<std::string> process_environment_value(const std::filesystem::path& proc_pid_dir,
                                                     std::string_view key);

// Whether the session is locked: logind's LockedHint, else the record's LOCKED_HINT.
bool session_locked(std::uint32_t session_id, const LoginSessionSource& source = {});

// The desktop agent's configuration of the session's user: their home, ".velmora", "agent.json".
// Whether it exists is not checked.
std::optional<std::filesystem::path> session_identity_path(std::uint32_t session_id,
                                                           const LoginSessionSource& source = {});

// The uid of a session's user as logind records it (UID; the greeter's account for a greeter
// session), or none.
std::optional<unsigned> session_uid(std::uint32_t session_id,
                                    const LoginSessionSource& source = {});

// Keeps only the rights of `uid` for good: its primary group and supplementary groups, all three
// user and group ids, no capabilities, no new privileges through exec (PR_SET_NO_NEW_PRIVS) and no
// core dumps or tracing by that user (not dumpable). Applies to every thread. Errors name the
// step; a process that could take back root afterwards is an error too.
Status keep_only_rights_of(unsigned uid);

// The uid of a user name, or none.
std::optional<unsigned> user_uid(const std::string& user);

// The identity a file stands for: a checked copy the service made names its source in a
// root-owned "<file>.source" beside it; any other file stands for itself.
std::filesystem::path identity_source(const std::filesystem::path& identity_path);

// True when this program's desktop app works with `identity_path` in another session that is
// active, has a user and is not locked; paths compare exactly. False on any failure. Blocking.
bool app_running_in_other_session_of(const LoginSessionSource& source,
                                     const std::filesystem::path& identity_path,
                                     std::uint32_t session_id);
bool app_running_in_other_session(const std::filesystem::path& identity_path,
                                  std::uint32_t session_id);

// The folder of the login-screen agent's marker, the same for every user: the secure attention
// service's runtime folder, VELMORA_SAS_RUNTIME_DIR when set, else /run/velmora. The service
// (root) makes it; nothing here does.
std::filesystem::path runtime_folder();

// The marker file's name for a device: "VelmoraConsoleAgent-" and the first 32 ASCII letters and
// digits of the device id.
std::string console_agent_marker_name(std::string_view device_id);

// A held marker; releasing it (or the process ending) removes the marker.
class ConsoleAgentMarker {
 public:
  ConsoleAgentMarker() = default;
  ConsoleAgentMarker(ConsoleAgentMarker&& o) noexcept;
  ConsoleAgentMarker& operator=(ConsoleAgentMarker&& o) noexcept;
  ~ConsoleAgentMarker();

  bool held() const { return fd_ >= 0; }
  void close();

 private:
  friend Result<ConsoleAgentMarker> create_console_agent_marker(const std::filesystem::path&,
                                                                std::string_view);
  ConsoleAgentMarker(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates and locks the marker of `device_id` in `folder`. Errors: "marker security descriptor:
// {}" when the folder cannot be made, "create marker: {}" when the file cannot be opened or is
// held by another agent.
Result<ConsoleAgentMarker> create_console_agent_marker(const std::filesystem::path& folder,
                                                       std::string_view device_id);

void close_console_agent_marker(ConsoleAgentMarker marker);

// Whether a process holds the marker of `device_id`. The marker file is its holder's
// alone (0600): any user probes it without opening it, by its inode in /proc/locks; a folder
// that may not be searched counts as held. Takes no lock and does not wait.
bool console_agent_marker_exists(const std::filesystem::path& folder, std::string_view device_id);

// Whether /proc/locks text lists an exclusive flock held on the file (device, inode).
bool exclusive_flock_listed(std::string_view proc_locks, dev_t dev, ino_t ino);

}  // namespace velmora::platform
