// Programs started from this one: every start hands the child its standard three descriptors
// only, no blocked signal and every disposition at its default, whatever this process holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::platform {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] names the program
  std::filesystem::path program;  // what is started; empty: argv[0]
  bool search_path = false;       // the program is looked up on PATH
  // The child's environment; none: this process's.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> dir;                     // where the child starts
  enum class Group { Same, Own, Session } group = Group::Same;  // its process group, or session
  bool null_stdio = false;  // standard input, output and error from /dev/null
};

// Starts the program and returns its pid; the caller reaps it. The error is the system's text.
Result<pid_t> spawn_process(const SpawnRequest& request);

}  // namespace velmora::platform
