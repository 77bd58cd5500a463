// Login sessions, the console, and the marker a login-screen agent holds while it serves.
//
// Sessions are the kernel's login sessions (/proc/<pid>/sessionid, which logind uses as its
// session ids); the console is the active session of seat0 as logind records it under
// /run/systemd. The marker is an exclusive flock on a file in the runtime folder: it exists
// exactly while its holder keeps the lock, and it vanishes with the holder's process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::platform {

// The login session of this process, or none when it has none.
std::optional<std::uint32_t> current_session_id();

struct ConsoleState {
  std::uint32_t session_id = 0;
  std::optional<std::string> user;  // none when nobody is signed in
  bool locked = false;
};

// The console session read from logind's records under `run_dir`; none without an active
// console session. Blocking.
std::optional<ConsoleState> console_state(const std::filesystem::path& run_dir = "/run/systemd");

// True when this program's desktop app (the same executable, neither "--console-agent" nor
// "--sas-service") runs in a login session other than `session_id`; false otherwise and on any
// failure. Blocking.
bool app_running_in_other_session(const std::filesystem::path& identity_path,
                                  std::uint32_t session_id);

// The folder of the system's named objects: /run/velmora when it can be used, else
// $XDG_RUNTIME_DIR/velmora, else the temporary folder's "velmora-<uid>".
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

// Whether another process holds the marker of `device_id`; a marker file that may not be opened
// counts as held. Does not wait.
bool console_agent_marker_exists(const std::filesystem::path& folder, std::string_view device_id);

}  // namespace velmora::platform
