// Test support: what a running process holds as /proc shows it, its descriptors and its blocked
// and ignored signals.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/testing/files.hpp"

namespace velmora::testing {

struct Holdings {
  std::map<int, std::string> fds;  // descriptor -> what it links to ("socket:[123]")
  std::string sig_blk;             // the masks of /proc/<pid>/status, as hex
  std::string sig_ign;
};

inline Holdings holdings_of(pid_t pid) {
  Holdings out;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    out.fds[std::stoi(it->path().filename().string())] = target.string();
  }
  std::istringstream lines(read_file(dir / "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:\t")) out.sig_blk = line.substr(8);
    if (line.starts_with("SigIgn:\t")) out.sig_ign = line.substr(8);
  }
  return out;
}

// The standard signals (1-31) among a mask of /proc/<pid>/status. glibc's posix_spawn leaves the
// two realtime signals it keeps for itself (32 and 33) ignored in every child; the C library
// of the started program takes them back.
inline unsigned long standard_signals(const std::string& mask) {
  return std::stoul(mask.empty() ? "0" : mask, nullptr, 16) & 0x7fffffffUL;
}

// While it lives, this thread holds the signal state of a program whose children must not inherit
// it: SIGTERM and SIGINT blocked, SIGPIPE ignored.
class SignalsAsTheAgentHolds {
 public:
  SignalsAsTheAgentHolds() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before_);
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~SignalsAsTheAgentHolds() {
    std::signal(SIGPIPE, old_pipe_);
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsAsTheAgentHolds(const SignalsAsTheAgentHolds&) = delete;
  SignalsAsTheAgentHolds& operator=(const SignalsAsTheAgentHolds&) = delete;

 private:
  sigset_t before_{};
  void (*old_pipe_)(int) = SIG_DFL;
};

// The descriptors above the standard three, as "<n> -> <target>" lines.
inline std::string extra_fds(const Holdings& h) {
  std::string out;
  for (const auto& [n, target] : h.fds)
    if (n > 2) out += std::to_string(n) + " -> " + target + "\n";
  return out;
}

}  // namespace velmora::testing
