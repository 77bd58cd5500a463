// Shared helpers of the start-up tests: a temporary folder, the log recorder and a built state.
#pragma once

#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "platform/log_setup.hpp"

namespace velmora::agent_testing {

// A temporary folder named for these tests.
class TempDir : public velmora::testing::TempDir {
 public:
  TempDir() : velmora::testing::TempDir("velmora-start") {}
};

using velmora::testing::read_file;
using velmora::testing::write_file;

using velmora::testing::LogRecorder;

inline std::shared_ptr<state::AgentState> make_state(const std::filesystem::path& dir) {
  auto config = state::new_config();
  EXPECT_TRUE(config);
  auto st = state::new_agent_state(std::move(*config), dir / "agent.json", "wss://127.0.0.1/", {},
                                   std::nullopt, {});
  EXPECT_TRUE(st);
  return std::move(*st);
}

}  // namespace velmora::agent_testing
