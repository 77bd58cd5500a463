// Test support: a server script run with Debian's interpreter that prints its port (or ports) on
// its first line of output; the script is ended when its owner goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"

namespace velmora::testing {

class ScriptServer {
 public:
  struct Options {
    // Where the script's standard error goes; empty: the test's own.
    std::filesystem::path stderr_file;
  };

  // `script` is relative to the source tree (`source_dir()`); `args` follow it. Waits at
  // most 10 s for the first line.
  ScriptServer(const std::string& script, const std::vector<std::string>& args,
               const Options& options = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int err = 2;
    if (!options.stderr_file.empty())
      err = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = detail::spawn(argv, {}, -1, out[1], -1, err < 0 ? 2 : err);
    if (err > 2) ::close(err);
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    std::istringstream words(line.substr(0, line.find('\n')));
    for (int port = 0; words >> port;)
      ports_.push_back(port);
  }
  ~ScriptServer() { detail::terminate(pid_); }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The first port the script printed; 0 when it printed none.
  int port() const { return ports_.empty() ? 0 : ports_[0]; }
  // Every port on the first line, in order.
  const std::vector<int>& ports() const { return ports_; }

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

}  // namespace velmora::testing
