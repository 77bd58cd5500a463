// Watched programs: the rules of the watch list, whether each program runs, and starting or
// stopping one at the server's request. Everything here blocks; callers use the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/settings.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace velmora::device {

// How a launch path is started: a program directly, a ".sh" script through /bin/sh, a ".desktop"
// entry through `gio launch`.
enum class LaunchKind { Program, Script, DesktopEntry };

// Trimmed, lower-cased, and without a final ".exe" (kept for lists written on other systems).
std::string normalize_process_name(std::string_view name);

std::optional<LaunchKind> launch_kind(std::string_view path);

// The first fault of a launch path, or nothing.
std::optional<std::string> check_launch_path(std::string_view path);

// The first fault of a watch list, or nothing.
std::optional<std::string> validate_watch_programs(const std::vector<state::WatchProgram>& list);

struct ProcessInfo {
  int pid = 0;
  unsigned uid = 0;
  std::string name;  // the executable's file name
};

// Calls `f` for every process whose executable can be read; fails when /proc cannot be read.
Status for_each_process(const std::function<void(const ProcessInfo&)>& f);

// Whether a process of that name runs; nothing when the process list cannot be read.
std::optional<bool> is_program_running(std::string_view process_name);

// One status per watched program (at most three); nothing when the process list cannot be read.
std::optional<std::vector<protocol::ProgramStatus>> program_statuses(
    const std::vector<state::WatchProgram>& list);

// Asks every process of ours with that executable name to end (SIGTERM), or ends it (SIGKILL).
// Never this process or its parent; each process is checked again through its pidfd first.
Status stop_program(std::string_view process_name, bool forced);

// Starts the launch path in its own folder, without standard streams and without the agent's
// secrets in its environment. The child is reaped when it ends.
Status launch_program(const std::string& path, LaunchKind kind);

struct ProgramTimings {
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds polite_wait{5000};
  std::chrono::milliseconds forced_wait{4000};
  std::chrono::milliseconds start_wait{4000};
};

struct ProgramControl {
  std::vector<state::WatchProgram> programs;
  bool remote_programs = false;
  bool login_screen_mode = false;
  std::uint32_t index = 0;
  std::string label;
  bool stop = false;
};

// Starts or stops one watched program; answers the result word ("started", "stopped", "busy"…).
std::string control_program(const ProgramControl& request, const ProgramTimings& timings = {});

}  // namespace velmora::device
