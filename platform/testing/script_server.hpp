// Test support: a server script run with Debian's interpreter that prints its port (or ports) on
// its first line of output; the script is ended when its owner goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

class ScriptServer {
 public:
  struct Options {
    // Where the script's standard error goes; empty: the test's own.
    std::filesystem::path stderr_file;
  };

  // `script` is relative to the source tree (VELMORA_SOURCE_DIR); `args` follow it.
  ScriptServer(const std::string& script, const std::vector<std::string>& args,
               const Options& options = {}) {
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/" + script;
    std::vector<std::string> words{"python3", path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      if (!options.stderr_file.empty()) {
        int err = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
      }
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (f && std::fgets(line, sizeof line, f)) {
      std::istringstream words_in(line);
      for (int port = 0; words_in >> port;)
        ports_.push_back(port);
    }
    if (f) std::fclose(f);
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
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
