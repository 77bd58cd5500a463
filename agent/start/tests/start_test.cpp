#include "agent/start/start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "agent/testing/start_fixture.hpp"
#include "agent/testing/test_pki.hpp"

namespace velmora::start {
namespace {

using agent_testing::LogRecorder;
using agent_testing::TempDir;

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override { LogRecorder::get().take(); }

  Result<AgentStart> run(AgentLaunch launch) {
    return runtime::asio::co_spawn(rt_.executor(), agent_run(rt_, std::move(launch)),
                                   runtime::asio::use_future)
        .get();
  }

  AgentLaunch launch() const {
    AgentLaunch l;
    l.config_path = dir_.path() / "agent.json";
    return l;
  }

  state::AgentConfig saved() const {
    auto c = state::parse_agent_config(agent_testing::read_file(dir_.path() / "agent.json"));
    EXPECT_TRUE(c);
    return c ? *c : state::AgentConfig{};
  }

  void save(const state::AgentConfig& c) {
    ASSERT_TRUE(state::save_config(dir_.path() / "agent.json", c));
  }

  TempDir dir_;
  runtime::Runtime rt_{2, 2};
};

TEST_F(AgentRunTest, CreatesTheConfigurationAndStartsTheHostUi) {
  auto l = launch();
  l.server_url = "wss://127.0.0.1:9/ws/agent";
  l.ui = api::HostUiLaunch{dir_.path() / "web", dir_.path() / "ui-info.json",
                           dir_.path() / "ui-port", 0};
  auto start = run(std::move(l));
  ASSERT_TRUE(start) << fmt::format("{:#}", start.error());
  ASSERT_TRUE(start->ui);
  ASSERT_TRUE(start->state);

  auto config = saved();
  EXPECT_EQ(config.device_id, start->state->identity().device_id);
  EXPECT_EQ(config.server_url, "wss://127.0.0.1:9/ws/agent");
  EXPECT_EQ(agent_testing::read_file(dir_.path() / "ui-port"), std::to_string(start->ui->port));
  EXPECT_EQ(start->ui->url, fmt::format("http://127.0.0.1:{}/", start->ui->port));
  EXPECT_EQ(start->ui->token.size(), 64u);
  EXPECT_EQ(agent_testing::read_file(dir_.path() / "ui-info.json"),
            fmt::format("{{\n  \"url\": \"{}\",\n  \"token\": \"{}\",\n  \"device_id\": \"{}\"\n}}",
                        start->ui->url, start->ui->token, config.device_id));
  auto c = start->state->connection();
  EXPECT_EQ(c.server_url, "wss://127.0.0.1:9/ws/agent");
  EXPECT_TRUE(c.from_command_line);
  EXPECT_TRUE(LogRecorder::get().saw(
      fmt::format("INFO agent: device_id={} version=0.2.4 os=linux", config.device_id)));
}

TEST_F(AgentRunTest, WithoutHostUiNothingIsBound) {
  auto start = run(launch());
  ASSERT_TRUE(start) << fmt::format("{:#}", start.error());
  EXPECT_FALSE(start->ui);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ui-port"));
  EXPECT_FALSE(LogRecorder::get().saw("host UI at"));
  auto c = start->state->connection();
  EXPECT_EQ(c.server_url, state::kDefaultServerUrl);
  EXPECT_FALSE(c.from_command_line);
  EXPECT_FALSE(saved().server_url);
}

TEST_F(AgentRunTest, ServerAndTokenFromTheLaunch) {
  auto base = state::new_config();
  ASSERT_TRUE(base);
  base->server_url = "wss://saved.example/ws/agent";
  base->access_token = "saved-token";
  struct Case {
    std::optional<std::string> server;
    std::string token;
    std::string want_server;
    std::string want_token;
    bool from_command_line;
  } cases[] = {
      // A blank server is dropped; without a token nothing comes from the command line.
      {"  \t", "", "wss://saved.example/ws/agent", "saved-token", false},
      // A token alone is remembered with the saved server.
      {std::nullopt, "new-token", "wss://saved.example/ws/agent", "new-token", true},
      // A server alone keeps the saved token.
      {"wss://other.example/ws/agent", "", "wss://other.example/ws/agent", "saved-token", true},
  };
  for (const auto& c : cases) {
    save(*base);
    runtime::Runtime rt(1, 1);
    auto l = launch();
    l.server_url = c.server;
    l.access_token = c.token;
    auto start = runtime::asio::co_spawn(rt.executor(), agent_run(rt, std::move(l)),
                                         runtime::asio::use_future)
                     .get();
    ASSERT_TRUE(start) << fmt::format("{:#}", start.error());
    auto conn = start->state->connection();
    EXPECT_EQ(conn.server_url, c.want_server);
    EXPECT_EQ(conn.access_token, c.want_token);
    EXPECT_EQ(conn.from_command_line, c.from_command_line);
    auto s = saved();
    EXPECT_EQ(s.server_url, c.want_server);
    EXPECT_EQ(s.access_token, c.want_token);
  }
}

TEST_F(AgentRunTest, SavedTestServerIsForgottenFirst) {
  auto base = state::new_config();
  ASSERT_TRUE(base);
  base->server_url = "ws://127.0.0.1:8080/ws/agent";
  base->access_token = "test-token";
  save(*base);
  auto start = run(launch());
  ASSERT_TRUE(start) << fmt::format("{:#}", start.error());
  EXPECT_TRUE(LogRecorder::get().saw(
      "WARN agent: forgetting a saved test server address; using the built-in server "
      "server=ws://127.0.0.1:8080/ws/agent"));
  auto s = saved();
  EXPECT_FALSE(s.server_url);
  EXPECT_FALSE(s.access_token);
  EXPECT_EQ(start->state->connection().server_url, state::kDefaultServerUrl);

  // Also when the launch names a server: that one is then remembered.
  base->access_token = "test-token";
  save(*base);
  runtime::Runtime rt(1, 1);
  auto l = launch();
  l.server_url = "wss://next.example/ws/agent";
  auto again =
      runtime::asio::co_spawn(rt.executor(), agent_run(rt, std::move(l)), runtime::asio::use_future)
          .get();
  ASSERT_TRUE(again);
  EXPECT_EQ(saved().server_url, "wss://next.example/ws/agent");
}

TEST_F(AgentRunTest, CaFileIsStoredAndComparedAsAPath) {
  auto pki = agent_testing::TestPki::make();
  auto ca = dir_.path() / "ca" / "ca.pem";
  agent_testing::write_file(ca, pki.ca_pem);
  auto l = launch();
  l.ca_cert = ca;
  ASSERT_TRUE(run(std::move(l)));
  EXPECT_EQ(saved().ca_cert, ca);

  // The same file written with doubled separators is no change: the file is not saved again.
  auto before = agent_testing::read_file(dir_.path() / "agent.json");
  runtime::Runtime rt(1, 1);
  auto l2 = launch();
  l2.ca_cert = std::filesystem::path(dir_.path().string() + "//ca///ca.pem");
  ASSERT_TRUE(runtime::asio::co_spawn(rt.executor(), agent_run(rt, std::move(l2)),
                                      runtime::asio::use_future)
                  .get());
  EXPECT_EQ(agent_testing::read_file(dir_.path() / "agent.json"), before);
}

TEST_F(AgentRunTest, BadCaFileFailsTheStart) {
  auto l = launch();
  l.ca_cert = dir_.path() / "missing.pem";
  auto start = run(std::move(l));
  ASSERT_FALSE(start);
  EXPECT_TRUE(fmt::format("{:#}", start.error())
                  .starts_with("read CA certificate " + (dir_.path() / "missing.pem").string()))
      << fmt::format("{:#}", start.error());
}

TEST_F(AgentRunTest, UnreadableConfigurationFailsTheStart) {
  agent_testing::write_file(dir_.path() / "agent.json", "{not json");
  auto start = run(launch());
  ASSERT_FALSE(start);
  EXPECT_EQ(agent_testing::read_file(dir_.path() / "agent.json"), "{not json");
}

TEST(SamePath, IgnoresRepeatedAndTrailingSeparators) {
  EXPECT_TRUE(same_path("/a/b/ca.pem", "/a//b/ca.pem"));
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b/ca.pem", "/a/b/CA.pem"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
}

}  // namespace
}  // namespace velmora::start

namespace velmora::start {
namespace {

// Log shipping starts with the agent; an upload address that would carry the device secret in
// the clear turns it off.
TEST(AgentRunShipping, UploadAddressFromTheEnvironment) {
  const std::pair<const char*, bool> cases[] = {{" OFF ", false}, {"http://logs.example", true}};
  for (auto [value, refused] : cases) {
    LogRecorder::get().take();
    TempDir dir;
    ::setenv("VELMORA_LOG_URL", value, 1);
    runtime::Runtime rt{2, 2};
    AgentLaunch l;
    l.config_path = dir.path() / "agent.json";
    l.server_url = "wss://127.0.0.1:9/ws/agent";
    auto start = runtime::asio::co_spawn(rt.executor(), agent_run(rt, std::move(l)),
                                         runtime::asio::use_future)
                     .get();
    ::unsetenv("VELMORA_LOG_URL");
    ASSERT_TRUE(start) << fmt::format("{:#}", start.error());
    EXPECT_TRUE(start->context->http);
    protocol::LogUploadStatus st;
    for (int i = 0; i < 500 && !(st = start->state->status_snapshot().log_upload).forced_off; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(st.forced_off) << value;
    EXPECT_EQ(st.state, protocol::LogUploadState::Off) << value;
    EXPECT_EQ(st.url, "");
    EXPECT_EQ(LogRecorder::get().saw("log upload is off: VELMORA_LOG_URL must be an https address"),
              refused)
        << value;
    // The owner's switch cannot turn a forced-off upload on.
    ASSERT_TRUE(start->state->set_log_upload(true));
    EXPECT_EQ(start->state->status_snapshot().log_upload.state, protocol::LogUploadState::Off);
  }
}

}  // namespace
}  // namespace velmora::start
