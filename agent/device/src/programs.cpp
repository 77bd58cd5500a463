/*
 * Reports on, stops and starts a short list of watched programs by walking /proc and matching
 * executable file names. control_program gates a request and hands it to stop or start; these take
 * a process-wide flag, check what is running, act through stop_program or launch_program, and then
 * poll until the process list shows the result or time runs out. Outcomes travel back as short
 * text codes such as "stopped" or "not_found". Names from the list and from /proc are compared
 * after the same normalization, so validation, status reports and control agree on which program
 * is meant.
 */
#include "agent/device/programs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "agent/device/text.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace velmora::device {
namespace {

constexpr std::string_view kTarget = "agent::programs";
constexpr std::size_t kMaxPrograms = 3;
constexpr std::size_t kMaxLabelChars = 40;
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxLaunchPathChars = 1024;

// Environment entries a started program never inherits.
constexpr std::array<std::string_view, 2> kSecretVariables = {"VELMORA_ACCESS_TOKEN=",
                                                              "VELMORA_ENROLL_TOKEN="};

// Shared by stop and start through FlagHold, so one of these operations runs at a time in the
// process; a second request is answered "busy" instead of waiting.
std::atomic<bool> program_control_busy{false};

// readlink writes no terminator and returns the length, so the buffer is cut to that count.
// Failure gives an empty string, and a target longer than the buffer comes back truncated.
std::string read_link(const std::string& path) {
  std::string buf(4096, '\0');
  auto n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The executable's file name of a process, without the kernel's " (deleted)" mark.
std::optional<ProcessInfo> read_process(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  std::string exe = read_link(dir + "/exe");
  // The exe link cannot be read for kernel threads, and often not for other users' processes;
  // these are left out as if they were not there.
  if (exe.empty()) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  // The mark appears when the file was removed or replaced while the program ran, as an update
  // does; "pos (deleted)" would otherwise not match "pos".
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return ProcessInfo{pid, st.st_uid, std::filesystem::path(exe).filename().string()};
}

// Claims program_control_busy for a scope without blocking. exchange returns the previous value,
// so held_ is true just for the object that turned the flag from false to true, and a refused one
// leaves the flag alone when it goes. Copying is off because two copies would both clear it.
class FlagHold {
 public:
  FlagHold() : held_(!program_control_busy.exchange(true)) {}
  ~FlagHold() {
    if (held_) program_control_busy.store(false);
  }
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Waits `poll` at a time until `done` or until `limit` has passed since the start.
template <class F>
bool wait_for(const ProgramTimings& t, std::chrono::milliseconds limit, F done) {
  // The condition is tested before the deadline, so it is asked at least once even with a zero
  // limit. With a poll of 200 ms and a limit of 500 ms the tests come at about 200, 400 and 600
  // ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::this_thread::sleep_for(t.poll);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// Asks with SIGTERM first and goes on to SIGKILL if the name is still there after polite_wait. The
// answer rests on the process list and not on the signal calls: an error from stop_program is
// logged and the wait still follows.
std::string stop(const state::WatchProgram& p, const ProgramTimings& t) {
  const std::string label(trim_white_space(p.label));
  auto note = [&](log::Level level, std::string text) {
    log::event(level, kTarget, {{"program", label}}, "{}", text);
  };
  FlagHold busy;
  if (!busy.held()) return "busy";
  const std::string_view name = trim_white_space(p.process_name);
  // Names are compared literally further on, so a pattern is turned away here.
  if (name.find_first_of("*?") != std::string_view::npos) return "unknown_program";
  if (auto self = read_link("/proc/self/exe"); !self.empty()) {
    if (normalize_process_name(std::filesystem::path(self).filename().string()) ==
        normalize_process_name(name)) {
      note(log::Level::Warn, "refused: the watched name is this app's own");
      return "failed";
    }
  }
  auto running = is_program_running(name);
  if (!running) return "failed";
  if (!*running) return "not_running";

  // Comparing with false makes an unreadable process list (nullopt) count as not gone, so it
  // cannot lead to the answer "stopped".
  auto gone = [&] { return is_program_running(name) == false; };
  if (auto s = stop_program(name, false); !s)
    note(log::Level::Info, "close request: " + s.error().full());
  if (wait_for(t, t.polite_wait, gone)) {
    note(log::Level::Info, "stopped by a remote request");
    return "stopped";
  }
  if (auto s = stop_program(name, true); !s)
    note(log::Level::Warn, "cannot force it to stop: " + s.error().full());
  if (wait_for(t, t.forced_wait, gone)) {
    note(log::Level::Info, "stopped (forced) by a remote request");
    return "stopped";
  }
  return "failed";
}

std::string start(const state::WatchProgram& p, const ProgramTimings& t) {
  const std::string label(trim_white_space(p.label));
  // Tested before the flag is taken, so a program without a path gets the same answer while
  // another operation is running.
  if (!p.launch_path) return "no_launch_path";
  FlagHold busy;
  if (!busy.held()) return "busy";
  const std::string& path = *p.launch_path;
  auto kind = launch_kind(path);
  // check_launch_path returns the complaint, so a value there means the path is refused.
  if (check_launch_path(path) || !kind) return "failed";
  const std::string_view name = trim_white_space(p.process_name);
  auto running = is_program_running(name);
  if (!running) return "failed";
  // Comes before the file lookup: a program that still runs after its file was removed is
  // "already_running", not "not_found".
  if (*running) return "already_running";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "not_found";
  if (auto s = launch_program(path, *kind); !s) {
    log::event(log::Level::Warn, kTarget, {{"program", label}}, "cannot start: {:#}", s.error());
    return "failed";
  }
  log::event(log::Level::Info, kTarget, {{"program", label}}, "started by a remote request");
  // The result is not used: the launch itself succeeded, so the answer is "started" even if the
  // name does not show up in time, as with a script, whose process runs the shell's executable.
  // The busy flag stays held during this wait.
  wait_for(t, t.start_wait, [&] { return is_program_running(name) == true; });
  return "started";
}

}  // namespace

// " POS.EXE " and "pos" both become "pos". The size test keeps a bare ".exe" from turning into an
// empty name.
std::string normalize_process_name(std::string_view name) {
  std::string n = full_lower(trim_white_space(name));
  constexpr std::string_view kExe = ".exe";
  if (n.size() > kExe.size() && n.ends_with(kExe)) n.resize(n.size() - kExe.size());
  return n;
}

// Decides from the text of the last path component without touching the file: "/opt/pos/run.SH" is
// a Script, "/opt/pos/pos.bin" a Program, and a path ending in a slash gives nullopt.
std::optional<LaunchKind> launch_kind(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  auto dot = last.find_last_of('.');
  // A dot in first place marks a hidden file and not an extension, so a file named just ".sh"
  // counts as a Program.
  if (dot == std::string_view::npos || dot == 0) return LaunchKind::Program;
  std::string ext = full_lower(last.substr(dot + 1));
  if (ext == "sh") return LaunchKind::Script;
  if (ext == "desktop") return LaunchKind::DesktopEntry;
  return LaunchKind::Program;
}

std::optional<std::string> check_launch_path(std::string_view path) {
  const std::string_view trimmed = trim_white_space(path);
  if (trimmed.empty()) return "launch path is empty";
  // Surrounding space is refused and not repaired, because the path is later used exactly as given
  // for the file lookup and the launch.
  if (trimmed.size() != path.size()) return "launch path has spaces at its start or end";
  if (has_control(path) || path.find('"') != std::string_view::npos)
    return "launch path has characters that cannot be used";
  if (char_count(path) > kMaxLaunchPathChars)
    return fmt::format("launch path is longer than {} characters", kMaxLaunchPathChars);
  if (path.size() < 2 || path[0] != '/')
    return "launch path must be a full path such as /opt/pos/pos";
  if (!launch_kind(path)) return "launch path must name a program, a .sh script or a .desktop file";
  return std::nullopt;
}

// Returns the first complaint, or nullopt if the whole list is acceptable. Duplicates are looked
// for in folded form: "Pos.exe" clashes with "pos" as a name, "Till" with "TILL" as a label.
std::optional<std::string> validate_watch_programs(const std::vector<state::WatchProgram>& list) {
  if (list.size() > kMaxPrograms) return fmt::format("at most {} watched programs", kMaxPrograms);
  std::vector<std::string> names, labels;
  for (const auto& p : list) {
    const std::string_view name = trim_white_space(p.process_name);
    const std::string_view label = trim_white_space(p.label);
    if (name.empty()) return "watched program needs a process name";
    if (label.empty()) return "watched program needs a label";
    // read_process yields a bare file name, so a name with a slash in it could never match a
    // process.
    if (name.find_first_of("/\\") != std::string_view::npos)
      return "process name must not be a path";
    if (has_control(name) || has_control(label)) return "watched program has control characters";
    if (char_count(name) > kMaxNameChars)
      return fmt::format("process name is longer than {} characters", kMaxNameChars);
    if (char_count(label) > kMaxLabelChars)
      return fmt::format("label is longer than {} characters", kMaxLabelChars);
    auto n = normalize_process_name(name);
    if (std::find(names.begin(), names.end(), n) != names.end())
      return "this program is already watched";
    auto l = full_lower(label);
    if (std::find(labels.begin(), labels.end(), l) != labels.end())
      return "this label is already used";
    if (p.launch_path)
      if (auto broken = check_launch_path(*p.launch_path)) return broken;
    names.push_back(std::move(n));
    labels.push_back(std::move(l));
  }
  return std::nullopt;
}

// Reads /proc afresh on each call and passes f the processes that read_process can describe. It
// fails if /proc cannot be opened; a process that ends during the walk is skipped.
Status for_each_process(const std::function<void(const ProcessInfo&)>& f) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
  if (!dir) return std::unexpected(platform::os_error(errno));
  while (auto* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Process directories are the entries whose whole name is a positive number: "1234" passes,
    // "self" and "1a" do not.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto p = read_process(static_cast<int>(pid))) f(*p);
  }
  return {};
}

// nullopt means the process list could not be opened, which callers must keep apart from false.
// Processes of other users count here too, whereas stop_program signals just those of its own
// user.
std::optional<bool> is_program_running(std::string_view process_name) {
  const auto want = normalize_process_name(process_name);
  bool seen = false;
  auto walk = for_each_process([&](const ProcessInfo& p) {
    if (!seen && normalize_process_name(p.name) == want) seen = true;
  });
  if (!walk) return std::nullopt;
  return seen;
}

std::optional<std::vector<protocol::ProgramStatus>> program_statuses(
    const std::vector<state::WatchProgram>& list) {
  // Nothing watched gives an empty result without a walk, distinct from the nullopt of an
  // unreadable process list.
  if (list.empty()) return std::vector<protocol::ProgramStatus>{};
  std::vector<std::string> wanted;
  for (const auto& p : list)
    wanted.push_back(normalize_process_name(p.process_name));
  // Runs parallel to wanted and list by index, so a single walk over the processes answers for the
  // whole list.
  std::vector<bool> seen(wanted.size(), false);
  auto walk = for_each_process([&](const ProcessInfo& p) {
    auto n = normalize_process_name(p.name);
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i] == n) seen[i] = true;
  });
  if (!walk) {
    log::event(log::Level::Warn, kTarget, {}, "cannot read the process list: {:#}", walk.error());
    return std::nullopt;
  }
  std::vector<protocol::ProgramStatus> out;
  // Stops at the same bound that control_program puts on its index, so a reported position is one
  // a request can name.
  for (std::size_t i = 0; i < list.size() && i < kMaxPrograms; ++i)
    out.push_back(
        {std::string(trim_white_space(list[i].label)), seen[i], list[i].launch_path.has_value()});
  return out;
}

// Gathers the matching pids first and signals them afterwards. Success means that a signal got
// through or that nothing was left to signal; an error is returned if no signal got through and a
// send failed. It does not wait for the processes to end, which is left to stop.
Status stop_program(std::string_view process_name, bool forced) {
  const auto want = normalize_process_name(process_name);
  const unsigned me = ::geteuid();
  const int self = ::getpid(), parent = ::getppid();
  std::vector<int> targets;
  auto walk = for_each_process([&](const ProcessInfo& p) {
    if (p.uid == me && p.pid != self && p.pid != parent && normalize_process_name(p.name) == want)
      targets.push_back(p.pid);
  });
  if (!walk) return std::unexpected(std::move(walk.error()));
  std::string error;
  bool signalled = false;
  for (int pid : targets) {
    // A pidfd stays bound to one process, so after the check below the signal cannot reach a newer
    // process that was given the same number. Opening, checking and sending must keep this order.
    platform::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) continue;  // ended meanwhile
    // The pid may have been reused before the pidfd was taken: check what it names now.
    auto now = read_process(pid);
    if (!now || now->uid != me || normalize_process_name(now->name) != want) continue;
    // ESRCH means the process ended by itself in between, which is the wanted outcome, so it is
    // not kept as an error.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), forced ? SIGKILL : SIGTERM, nullptr, 0) == 0)
      signalled = true;
    else if (errno != ESRCH)
      error = platform::os_error(errno).what();
  }
  if (!signalled && !error.empty()) return fail(std::move(error));
  return {};
}

// Scripts are handed to /bin/sh and so need no execute permission. Desktop entries go through gio,
// so the child collected below is gio and not the program it opens.
Status launch_program(const std::string& path, LaunchKind kind) {
  std::vector<std::string> args;
  switch (kind) {
    case LaunchKind::Program:
      args = {path};
      break;
    case LaunchKind::Script:
      args = {"/bin/sh", path};
      break;
    case LaunchKind::DesktopEntry:
      args = {"/usr/bin/gio", "launch", path};
      break;
  }
  platform::SpawnRequest request;
  request.argv = std::move(args);
  request.env.emplace();
  // The program starts in its own folder, so /opt/pos/pos runs in /opt/pos and finds files it
  // names relative to it.
  request.dir = std::filesystem::path(path).parent_path();
  request.group = platform::SpawnRequest::Group::Session;
  request.null_stdio = true;
  // The listed prefixes end in "=", so whole names are matched: "VELMORA_ACCESS_TOKEN=x" is
  // dropped while "VELMORA_ACCESS_TOKEN_FILE=x" would be passed on.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (std::none_of(kSecretVariables.begin(), kSecretVariables.end(),
                     [&](std::string_view s) { return entry.starts_with(s); }))
      request.env->emplace_back(entry);
  }
  auto spawned = platform::spawn_process(request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  // Copied into the detached thread, which outlives this call. Without the waitpid there, an ended
  // child would remain a zombie while the agent runs.
  const pid_t pid = *spawned;
  // The started program lives on its own; this thread only collects its exit status.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

// The order of the gates decides the answer: login screen mode wins over the disabled setting, and
// both come before the list is looked at.
std::string control_program(const ProgramControl& r, const ProgramTimings& timings) {
  if (r.login_screen_mode) return "locked";
  if (!r.remote_programs) return "disabled";
  if (r.index >= r.programs.size() || r.index >= kMaxPrograms) return "unknown_program";
  const auto& p = r.programs[r.index];
  // The label guards the index: if the list changed and another program now stands at that
  // position, the request is refused instead of acting on the wrong one.
  if (trim_white_space(p.label) != trim_white_space(r.label)) return "unknown_program";
  return r.stop ? stop(p, timings) : start(p, timings);
}

}  // namespace velmora::device
