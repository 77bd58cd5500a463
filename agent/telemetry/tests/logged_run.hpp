// Test support: a program run with a log folder of its own (VELMORA_LOG_DIR) in a temporary
// folder, and what it left there: the crash files and the text of its log files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"

namespace velmora::testing {

class LoggedRun : public ::testing::Test {
 protected:
  // Starts `args` with the log folder and `env` (nothing else of the test's environment); a
  // program of an earlier start still running is killed.
  void start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("VELMORA_LOG_DIR=" + logs().string());
    child_ = Process(std::move(args), std::move(env));
    ASSERT_TRUE(child_.running());
  }

  // The exit code, or -signal; a failure when the program still runs after `limit`.
  int wait(std::chrono::seconds limit) {
    if (auto code = child_.wait_for(limit)) return *code;
    ADD_FAILURE() << "the program did not end";
    return -1000;
  }

  std::filesystem::path logs() const { return dir_.path() / "logs"; }

  // The files of the crash folder, only those ending in `extension` when one is given.
  std::vector<std::filesystem::path> crash_files(std::string_view extension = {}) const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs() / "crashes", ec))
      if (extension.empty() || e.path().extension() == extension) out.push_back(e.path());
    return out;
  }

  // The text of every log file of `name` ("{name}.log.*").
  std::string log_text(std::string_view name = "velmora-host") const {
    const std::string prefix = std::string(name) + ".log.";
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs(), ec))
      if (e.path().filename().string().starts_with(prefix)) all += read_file(e.path());
    return all;
  }

  TempDir dir_;
  Process child_;  // declared last: killed before its folder goes
};

}  // namespace velmora::testing
