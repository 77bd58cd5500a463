// Test support: a body run in a forked child with its standard output and error kept in files,
// for code that may be set up only once per process; forked children that take another user's
// rights, one answering with its exit code, one held until its owner ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/log_setup.hpp"
#include "platform/testing/files.hpp"

namespace velmora::testing {

struct Forked {
  int code = -1;   // exit code, or -1
  int signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Runs `body` in a child whose standard output and error go to "stdout" and "stderr" in `dir`;
// the child starts without the log chain the parent installed (LogRecorder's, say) and exits
// with what `body` returns.
inline Forked run_forked(const std::filesystem::path& dir, const std::function<int()>& body) {
  auto out = dir / "stdout", err = dir / "stderr";
  std::fflush(nullptr);  // else the child writes out the parent's buffered output again
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    log::reset_for_tests();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          read_file(out), read_file(err)};
}

// Gives up root for `uid` as its only user and group, with no supplementary groups.
inline bool take_user(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// Runs `body` in a forked child as `uid`; the child's exit code is what `body` returns (90 when
// it could not take the user), -1 when a signal ended it.
inline int exit_code_as(uid_t uid, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(take_user(uid) ? body() : 90);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child that runs `body`, hands its answer (one byte) to the owner and then waits, alive
// and unchanged, until the owner ends.
class HeldChild {
 public:
  explicit HeldChild(const std::function<unsigned char()>& body) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      unsigned char answer = body();
      (void)::write(ready[1], &answer, 1);
      char c;
      (void)::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    unsigned char answer = 0;
    if (::read(ready[0], &answer, 1) == 1) answer_ = answer;
    ::close(ready[0]);
    release_ = hold[1];
  }
  ~HeldChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  pid_t pid() const { return pid_; }
  // The byte `body` returned; -1 when the child ended without one.
  int answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int answer_ = -1;
};

}  // namespace velmora::testing
