// The velmora executable run as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state/config.hpp"
#include "agent/testing/test_pki.hpp"
#include "agent/testing/test_server.hpp"
#include "platform/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::runtime::testing::TestPki;
using velmora::runtime::testing::TestSignalServer;

class VelmoraBinary : public ::testing::Test {
 protected:
  VelmoraBinary() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velmora-bin-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~VelmoraBinary() override {
    child_ = velmora::testing::Process();  // killed before its folder goes
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the binary with a home, log folder and runtime folder inside the test folder.
  void start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {
        "HOME=" + dir_.string(), "VELMORA_LOG_DIR=" + (dir_ / "logs").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), VELMORA_BINARY);
    child_ = velmora::testing::Process(std::move(args), std::move(env));
    ASSERT_TRUE(child_.running());
  }

  // The exit code, or -signal when a signal ended it.
  int wait() { return child_.wait(); }

  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "logs", ec)) {
      std::ifstream in(e.path());
      std::ostringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  void write_identity(bool logon_access) {
    auto c = velmora::state::new_config();
    ASSERT_TRUE(c);
    c->settings.logon_access = logon_access;
    auto text = velmora::state::config_text(*c);
    ASSERT_TRUE(text);
    std::ofstream(dir_ / "identity.json") << *text;
  }

  fs::path dir_;
  velmora::testing::Process child_;
};

TEST_F(VelmoraBinary, ConsoleAgentWithoutIdentityIsAUsageError) {
  start({"--console-agent"});
  EXPECT_EQ(wait(), 2);
  EXPECT_NE(logs().find("--console-agent needs --identity-from"), std::string::npos) << logs();
}

TEST_F(VelmoraBinary, ConsoleAgentRefusedBySettings) {
  write_identity(false);
  start({"--console-agent", "--identity-from", (dir_ / "identity.json").string()});
  EXPECT_EQ(wait(), 3);
  EXPECT_NE(logs().find("not serving the login screen why=\"TurnedOff\""), std::string::npos)
      << logs();
  EXPECT_FALSE(fs::exists(dir_ / ".velmora" / "console-agent.json"));
}

TEST_F(VelmoraBinary, ConsoleAgentWithUnreadableIdentityFails) {
  start({"--console-agent", "--identity-from", (dir_ / "missing.json").string()});
  EXPECT_EQ(wait(), 1);
}

TEST_F(VelmoraBinary, StartsHeadlessAndStopsOnSigterm) {
  const auto config = dir_ / "cfg" / "agent.json";
  const auto info = dir_ / "ui-info.json";
  start({"--server", "wss://127.0.0.1:9/ws/agent", "--config", config.string()},
        {"VELMORA_UI_INFO=" + info.string()});
  // The info file is the last thing written at start.
  for (int i = 0; i < 1000 && !fs::exists(info); ++i)
    ::usleep(10000);
  ASSERT_TRUE(fs::exists(info));
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(dir_ / "cfg" / "ui-port"));
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(), 0);
  auto text = logs();
  EXPECT_NE(text.find("host UI at http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("stopping on signal 15"), std::string::npos) << text;
}

// What curl prints for a URL with the given headers: "status body".
std::string curl(const std::string& url, const std::string& header = {}) {
  std::string cmd = "/usr/bin/curl -s --max-time 20 -w ' %{http_code}' ";
  if (!header.empty()) cmd += "-H '" + header + "' ";
  cmd += "'" + url + "'";
  return velmora::testing::run_command(cmd);
}

TEST_F(VelmoraBinary, ServesThePagesAndTheApiFoundThroughTheInfoFile) {
  const auto info = dir_ / "ui-info.json";
  fs::create_directories(dir_ / "pages");
  std::ofstream(dir_ / "pages" / "host.html") << "pages";
  start({"--server", "wss://127.0.0.1:9/ws/agent", "--config",
         (dir_ / "cfg" / "agent.json").string()},
        {"VELMORA_UI_INFO=" + info.string(), "VELMORA_UI_DIR=" + (dir_ / "pages").string()});
  for (int i = 0; i < 1000 && !fs::exists(info); ++i)
    ::usleep(10000);
  ASSERT_TRUE(fs::exists(info));
  EXPECT_EQ(fs::status(info).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);  // it holds the token
  std::ifstream in(info);
  std::ostringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str());
  const std::string url = j["url"], token = j["token"];
  EXPECT_EQ(curl(url), "pages 200");
  EXPECT_EQ(curl(url + "api/status"), "{\"error\":\"bad_token\"} 401");
  auto status = curl(url + "api/status", "x-velmora-token: " + token);
  EXPECT_TRUE(status.ends_with(" 200")) << status;
  EXPECT_NE(status.find("\"device_id\":\"" + j["device_id"].get<std::string>() + "\""),
            std::string::npos)
      << status;
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(), 0);
}

TEST_F(VelmoraBinary, RegistersWithTheServerAndStopsOnSigterm) {
  auto pki = TestPki::make();
  std::ofstream(dir_ / "ca.pem") << pki.ca_pem;
  TestSignalServer server({.tls = pki});
  start({"--server", server.url(), "--ca-cert", (dir_ / "ca.pem").string(), "--config",
         (dir_ / "cfg" / "agent.json").string()});
  auto received = server.wait_received(1);
  ASSERT_FALSE(received.empty());
  EXPECT_NE(received[0].find("\"type\":\"register\""), std::string::npos) << received[0];
  // The server sees who registered.
  EXPECT_NE(received[0].find("\"sysinfo\":{\"os\":\"linux\",\"arch\":\"x86_64\",\"hostname\":"),
            std::string::npos)
      << received[0];
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(), 0);
}

}  // namespace
