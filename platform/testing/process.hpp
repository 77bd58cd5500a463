// Test support: child processes killed and reaped with their owner, one of them fed on its
// standard input with its output read as lines (beside the helpers of child.hpp).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/child.hpp"

namespace velmora::testing {

// Waits (bounded) until a server listens on the Unix socket `path`: its file appears when the
// server binds it, a moment before the server listens, so the file alone is no sign of readiness.
inline bool wait_until_listening(const std::filesystem::path& path,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return eventually(
      [&] {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path.string();
        if (p.size() >= sizeof addr.sun_path) return false;
        std::copy(p.begin(), p.end(), addr.sun_path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
      },
      limit);
}

// A child process, killed and reaped with its owner.
class Process {
 public:
  Process() = default;
  explicit Process(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (env.empty())
      for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0)
        << args[0];
  }
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Whether the program still runs (an ended one is not reaped by asking).
  bool alive() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // The exit code, or -signal.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // The same, or nothing when the program still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
};

// A program whose standard input the test writes and whose standard output is handed, line by
// line, to `on_line` on a reader thread; `on_end` runs there once the output ends.
class PipedChild {
 public:
  PipedChild(std::vector<std::string> argv, std::function<void(std::string)> on_line,
             std::function<void()> on_end) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return;
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    reader_ =
        std::thread([this, fd = from[0], on_line = std::move(on_line), on_end = std::move(on_end)] {
          char buf[65536];
          std::string partial;
          for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
              on_line(partial.substr(0, nl));
              partial.erase(0, nl + 1);
            }
          }
          ::close(fd);
          on_end();
          ended_ = true;
        });
  }
  ~PipedChild() { stop(); }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Safe against close_input() on another thread.
  void write(std::string_view text) {
    std::lock_guard g(in_mu_);
    for (std::size_t at = 0; in_ >= 0 && at < text.size();) {
      ssize_t n = ::write(in_, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    std::lock_guard g(in_mu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Closes the input, gives the program `grace` to end its output, then kills it; its exit code,
  // or -1 when it was killed or never started.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    close_input();
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!ended_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended_) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::mutex in_mu_;
  int in_ = -1;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

}  // namespace velmora::testing
