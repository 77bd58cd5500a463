// Programs started for the owner (the desktop's opener of folders and addresses): started and
// left to run; the child is reaped when it ends, and nobody waits for it.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace velmora::runtime {

// Starts `program` (looked up on PATH) with `args` after its name and returns at once; the child
// gets this process's environment and standard three descriptors only, with no blocked signal
// and default dispositions (platform::spawn_process). The end of the child is awaited on `ex`
// through its pidfd, without a thread. The error: it did not start.
Status start_program(Executor ex, const std::string& program, const std::vector<std::string>& args);

}  // namespace velmora::runtime
