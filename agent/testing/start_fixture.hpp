// Shared helpers of the start-up tests: a temporary folder, a log recorder and a built state.
#pragma once

#include "platform/testing/files.hpp"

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

namespace velmora::runtime::testing {

// A temporary folder named for these tests.
class TempDir : public velmora::testing::TempDir {
 public:
  TempDir() : velmora::testing::TempDir("velmora-start") {}
};

using velmora::testing::read_file;
using velmora::testing::write_file;

// Records every log event of the process as "LEVEL target: message key=value...".
class LogRecorder {
 public:
  static LogRecorder& get() {
    static LogRecorder r;
    return r;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(lines_, {});
  }
  bool saw(std::string_view part) {
    std::lock_guard lock(m_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  LogRecorder() {
    log::Setup setup;
    setup.filter = *log::Filter::parse("debug");
    setup.ship = &LogRecorder::hook;
    (void)log::install(std::move(setup));
  }
  static void hook(const log::Event& e) noexcept {
    std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) + ": " +
                       std::string(e.message);
    for (const auto& f : e.fields)
      line += " " + f.key + "=" + f.value;
    auto& r = get();
    std::lock_guard lock(r.m_);
    r.lines_.push_back(std::move(line));
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<state::AgentState> make_state(const std::filesystem::path& dir) {
  auto config = state::new_config();
  EXPECT_TRUE(config);
  auto st = state::new_agent_state(std::move(*config), dir / "agent.json", "wss://127.0.0.1/", {},
                                   std::nullopt, {});
  EXPECT_TRUE(st);
  return std::move(*st);
}

}  // namespace velmora::runtime::testing
