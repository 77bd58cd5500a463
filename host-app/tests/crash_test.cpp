// Crash reporting of the velmora executable: the run marker, the test crashes, fatal signals and
// the upload of reports and lines to a log server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/telemetry/crash_format.hpp"
#include "agent/telemetry/tests/log_server.hpp"
#include "agent/telemetry/tests/logged_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::LogServer;

class HostRun : public velmora::testing::LoggedRun {
 protected:
  void start(std::vector<std::string> env) {
    env.insert(env.end(),
               {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                "PATH=/usr/bin:/bin"});
    LoggedRun::start({VELMORA_BINARY, "--server", "wss://127.0.0.1:9/ws/agent", "--config",
                      (dir_.path() / "cfg" / "agent.json").string()},
                     std::move(env));
  }

  bool running() { return child_.alive(); }

  // The crash uploads the server received, waiting at most `limit` for `n` of them.
  std::vector<nlohmann::json> crashes(const LogServer& server, std::size_t n,
                                      std::chrono::seconds limit) {
    std::vector<nlohmann::json> out;
    for (auto until = std::chrono::steady_clock::now() + limit;
         out.size() < n && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      out.clear();
      for (const auto& r : server.requests()) {
        auto body = nlohmann::json::parse(r["body"].get<std::string>());
        if (body.contains("crash")) out.push_back(body["crash"]);
      }
    }
    return out;
  }

  fs::path marker() const { return logs() / "running-velmora-host.json"; }
};

TEST_F(HostRun, AbortedRunIsReportedAsAnUncleanExitAtTheNextStart) {
  start({"VELMORA_TEST_CRASH=abort", "VELMORA_LOG_URL=off"});
  for (int i = 0; i < 500 && !fs::exists(marker()); ++i)
    std::this_thread::sleep_for(10ms);
  auto first = velmora::telemetry::crash::parse_marker(velmora::testing::read_file(marker()));
  ASSERT_TRUE(first) << velmora::testing::read_file(marker());
  EXPECT_EQ(first->pid, static_cast<std::uint32_t>(child_.pid()));
  EXPECT_EQ(first->started_at, first->alive_at);
  EXPECT_EQ(wait(30s), 7);
  EXPECT_TRUE(fs::exists(marker()));  // no exit path ran

  LogServer server({.statuses = "200", .body = "", .tls = false, .slow = 5});
  start({"VELMORA_LOG_URL=" + server.url()});
  auto reports = crashes(server, 1, 30s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "unclean_exit");
  EXPECT_EQ(reports[0]["message"], "the last run ended without closing");
  EXPECT_EQ(reports[0]["run"]["pid"], first->pid);
  EXPECT_EQ(reports[0]["run"]["started_at"], first->started_at);
  // Sent, so its file is gone; the new run has its own marker, removed at the orderly end.
  for (int i = 0;
       i < 100 && !velmora::testing::read_file(marker()).empty() && !crash_files().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(crash_files().empty());
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(20s), 0);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(HostRun, TestPanicEndsOnlyItsThreadAndIsShipped) {
  LogServer server({.statuses = "200", .body = "", .tls = false, .slow = 5});
  start({"VELMORA_TEST_CRASH=panic", "VELMORA_LOG_URL=" + server.url()});
  auto reports = crashes(server, 1, 30s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "panic");
  EXPECT_EQ(reports[0]["thread"], "test-crash");
  EXPECT_EQ(reports[0]["message"], "test panic (VELMORA_TEST_CRASH=panic)");
  EXPECT_EQ(reports[0]["component"], "velmora-host");
  EXPECT_TRUE(running());
  // Log lines arrive too, the panic line among them, never the local-only ones.
  std::string lines;
  for (int i = 0; i < 100 && lines.find("panic: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    lines.clear();
    for (const auto& r : server.requests())
      lines += r["body"].get<std::string>();
  }
  EXPECT_NE(lines.find("agent::logs: panic: "), std::string::npos);
  EXPECT_EQ(lines.find("agent started for device"), std::string::npos);
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(20s), 0);
}

TEST_F(HostRun, FatalSignalLeavesAStackDumpReportedAtTheNextStart) {
  // Shipping stays on (an address nobody answers), so the dump is taken.
  const auto info = dir_.path() / "ui-info.json";
  start({"VELMORA_LOG_URL=http://127.0.0.1:1", "VELMORA_UI_INFO=" + info.string()});
  // The signal comes once the start is over (the info file is written last), as a crash of a
  // running agent: the main thread then waits for stop signals and holds no lock the handler's
  // logging needs. Bounded for a loaded machine.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !fs::exists(info) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(info));
  ASSERT_TRUE(fs::exists(marker()));
  ASSERT_EQ(::kill(child_.pid(), SIGSEGV), 0);
  // The handler installed before ours ends the process: the default action, or a sanitizer's
  // report and its exit code.
  const int ended = wait(30s);
  EXPECT_TRUE(ended == -SIGSEGV || ended == 1) << ended;

  LogServer server({.statuses = "200", .body = "", .tls = false, .slow = 5});
  start({"VELMORA_LOG_URL=" + server.url()});
  auto reports = crashes(server, 2, 30s);
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& r : reports) {
    kinds.push_back(r["message"].get<std::string>());
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"fatal signal SIGSEGV",
                                             "the last run ended without closing"}));
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(20s), 0);
}

}  // namespace
