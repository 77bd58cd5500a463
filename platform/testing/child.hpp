// Test support: bounded waits, programs started with extra environment and stopped with their
// owner, and programs run to their end with their output collected. No test framework needed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::testing {

// Waits until `pred` holds, at most `limit` (a guard against hanging, not a timing).
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Variables set for a child on top of this process's own environment.
using Env = std::map<std::string, std::string>;

namespace detail {

// Starts `argv` (searched on PATH) in a process group of its own, with `in_fd`, `out_fd` and
// `err_fd` as its standard input, output and error (/dev/null where -1; 2 keeps the test's own),
// `pass_fd` (if any) as its descriptor 3 and no other descriptors; -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const Env& env, int in_fd, int out_fd,
                   int pass_fd = -1, int err_fd = -1) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!env.contains(std::string(v.substr(0, v.find('='))))) vars.emplace_back(v);
  }
  for (const auto& [k, v] : env)
    vars.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& v : vars)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (err_fd < 0)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else if (err_fd != 2)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, pass_fd >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits at most `limit` for `pid` to end; its exit code, or 128 and the signal that ended it.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGTERM, then SIGKILL when the program is still there after 2 s.
inline void terminate(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!reap(pid, std::chrono::seconds(2))) {
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(2));
  }
}

inline void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace detail

// A program started with extra environment, fed `stdin_text` (then end of input), its output
// dropped; stopped (SIGTERM, then SIGKILL) with its owner.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const Env& env = {},
                 std::string_view stdin_text = {}) {
    int in[2] = {-1, -1};
    if (!stdin_text.empty() && ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = detail::spawn(argv, env, in[0], -1);
    if (in[0] >= 0) {
      ::close(in[0]);
      detail::write_all(in[1], stdin_text);
      ::close(in[1]);
    }
  }
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Waits at most `limit` for the program to end; its exit status, or nothing.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (!status_ && pid_ > 0) status_ = detail::reap(pid_, limit);
    return status_;
  }
  void stop() {
    if (pid_ > 0 && !status_) detail::terminate(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // exit code (128 + signal), 127 when it could not start, -1 when not ended
  std::string out;  // its standard output
};

// Runs a program (searched on PATH) to its end, at most `limit`, with extra environment `env`,
// fed `stdin_text`; collects its standard output. One still running at the limit is stopped.
inline RunResult run(const std::vector<std::string>& argv, const Env& env = {},
                     std::string_view stdin_text = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  RunResult r;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  const pid_t pid = detail::spawn(argv, env, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    r.status = 127;
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  if (stdin_text.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const int n = ::poll(fds, in[1] >= 0 ? 2 : 1, 20);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
      char buf[65536];
      const ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) r.out.append(buf, static_cast<std::size_t>(got));
      if (got == 0) break;
    }
    if (in[1] >= 0 && n > 0 && (fds[1].revents & (POLLOUT | POLLERR))) {
      const ssize_t put = ::write(in[1], stdin_text.data(), stdin_text.size());
      if (put > 0) stdin_text.remove_prefix(static_cast<std::size_t>(put));
      if (put < 0 || stdin_text.empty()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if (std::chrono::steady_clock::now() >= end) break;
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (auto st = detail::reap(pid, std::max(left, std::chrono::milliseconds(100)))) {
    r.status = *st;
  } else {
    detail::terminate(pid);
  }
  return r;
}

// The standard output of a command line run through the shell, as run() runs a program.
inline std::string run_command(const std::string& line,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return run({"/bin/sh", "-c", line}, {}, {}, limit).out;
}

}  // namespace velmora::testing
