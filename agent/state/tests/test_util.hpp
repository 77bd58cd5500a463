// Shared helpers of the state tests: a temporary folder and file access.
#pragma once

#include "platform/testing/files.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace velmora::state::testing {

// A temporary folder named for these tests.
class TempDir : public velmora::testing::TempDir {
 public:
  TempDir() : velmora::testing::TempDir("velmora-state") {}
};

using velmora::testing::read_file;
using velmora::testing::write_file;

}  // namespace velmora::state::testing
