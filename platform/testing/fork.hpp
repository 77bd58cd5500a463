// Test support: a body run in a forked child with its standard output and error kept in files,
// for code that may be set up only once per process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/testing/files.hpp"

namespace velmora::testing {

struct Forked {
  int code = -1;   // exit code, or -1
  int signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Runs `body` in a child whose standard output and error go to "stdout" and "stderr" in `dir`;
// the child exits with what `body` returns.
inline Forked run_forked(const std::filesystem::path& dir, const std::function<int()>& body) {
  auto out = dir / "stdout", err = dir / "stderr";
  std::fflush(nullptr);  // else the child writes out the parent's buffered output again
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          read_file(out), read_file(err)};
}

}  // namespace velmora::testing
