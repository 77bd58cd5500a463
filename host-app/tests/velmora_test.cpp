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

#include "agent/session/testing/harness.hpp"
#include "agent/state/config.hpp"
#include "agent/state/otp.hpp"
#include "agent/testing/identity.hpp"
#include "agent/testing/test_pki.hpp"
#include "agent/testing/test_server.hpp"
#include "platform/testing/process.hpp"
#include "platform/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::agent_testing::TestPki;
using velmora::agent_testing::TestSignalServer;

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
  // Without a display the desktop host is the agent alone, and says why.
  EXPECT_NE(text.find("INFO host_app: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): "
                      "running the agent without windows"),
            std::string::npos)
      << text;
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

// A viewer through the executable's own wiring: the signalling client, the session starter of
// main with the real facilities on an Xvfb, the WebRTC stack and an aiortc viewer admitted by
// the permanent password; the viewer receives the Xvfb's screen.
TEST_F(VelmoraBinary, AdmitsAViewerThroughItsOwnSessionWiring) {
  using json = nlohmann::json;
  namespace st = velmora::session::testing;
  velmora::testing::Xvfb x("1024x768x24");
  auto pki = TestPki::make();
  std::ofstream(dir_ / "ca.pem") << pki.ca_pem;
  TestSignalServer server({.tls = pki});
  // A saved identity with a permanent password, the only way in.
  auto config = velmora::agent_testing::identity_config();
  config.settings.approval = velmora::protocol::Approval::Password;
  config.settings.verification = velmora::protocol::Verification::Permanent;
  const std::string password = "Bin-pass-42";
  config.permanent = velmora::state::PermanentPassword{
      velmora::protocol::base64_encode(
          velmora::state::derive_key(password, *velmora::protocol::base64_decode(config.salt))),
      velmora::protocol::kPasswordIterations};
  fs::create_directories(dir_ / "cfg");
  ASSERT_TRUE(velmora::state::save_config(dir_ / "cfg" / "agent.json", config));
  start({"--server", server.url(), "--ca-cert", (dir_ / "ca.pem").string(), "--config",
         (dir_ / "cfg" / "agent.json").string()},
        // With a display the program opens its windows, whose GTK, WebKit and fontconfig
        // allocations the leak checker reports, as in the window tests. No session bus: one
        // started for the display would start the accessibility bus, which outlives the test.
        {"DISPLAY=" + x.display(), "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()});
  ASSERT_FALSE(server.wait_received(1).empty());

  auto push = [&](const json& j) {
    for (int i = 0; i < 5000 && !server.push(j.dump()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The index of the first message from `from` on that matches.
  auto wait_for = [&](const std::function<bool(const json&)>& match) -> std::optional<std::size_t> {
    for (std::size_t seen = 0;;) {
      auto all = server.received();
      for (std::size_t i = seen; i < all.size(); ++i)
        if (match(json::parse(all[i], nullptr, false))) return i;
      seen = all.size();
      if (server.wait_received(seen + 1).size() <= seen) return std::nullopt;
    }
  };
  ASSERT_TRUE(wait_for([](const json& j) { return j.value("type", "") == "status"; }));
  push({{"type", "connect_request"},
        {"session_id", "bin-1"},
        {"source", "127.0.0.1"},
        {"ice_servers", json::array()},
        {"user", "kim"}});
  ASSERT_TRUE(wait_for([](const json& j) { return j.value("type", "") == "connect_reply"; }));
  st::Peer viewer({"/usr/bin/python3", st::peer_script("viewer.py")});
  auto offer = viewer.wait_event("offer", 0, std::chrono::seconds(60));
  ASSERT_TRUE(offer);
  push({{"type", "signal"},
        {"session_id", "bin-1"},
        {"payload", {{"kind", "sdp"}, {"sdp_type", "offer"}, {"sdp", (*offer)["sdp"]}}}});
  // The agent's answer and candidates go to the viewer.
  std::atomic<bool> stop{false};
  std::thread forward([&] {
    std::size_t next = 0;
    while (!stop) {
      auto all = server.received();
      for (; next < all.size(); ++next) {
        auto j = json::parse(all[next], nullptr, false);
        if (j.value("type", "") != "signal") continue;
        st::relay_signal(j["payload"], viewer);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, forward};

  ASSERT_TRUE(viewer.wait_msg("auth_challenge"));
  viewer.send({{"cmd", "proof"}, {"secret", password}});
  auto info = viewer.wait_msg("session_info");
  ASSERT_TRUE(info) << logs();
  EXPECT_EQ((*info)["width"], 1024);
  EXPECT_EQ((*info)["height"], 768);
  EXPECT_TRUE(velmora::testing::eventually(
      [&] {
        const std::size_t from = viewer.count();
        viewer.send({{"cmd", "stats"}});
        auto e = viewer.wait_event("stats", from);
        return e && (*e).value("video_frames", 0) > 0 && (*e).value("width", 0) == 1024;
      },
      std::chrono::seconds(20)))
      << logs();
  viewer.send({{"cmd", "send"}, {"msg", {{"type", "close"}, {"reason", "ended"}}}});
  ASSERT_TRUE(wait_for([](const json& j) {
    return j.value("type", "") == "signal" && j["payload"].value("kind", "") == "bye";
  }));
  ASSERT_EQ(::kill(child_.pid(), SIGTERM), 0);
  EXPECT_EQ(wait(), 0);
}

}  // namespace
