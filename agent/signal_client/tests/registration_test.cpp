/*
 * Runs connect_and_register against a TLS test server and checks three results: the register
 * message the server got, the agent state and agent.json left behind, and the error chain with the
 * user text made from it. attempt() makes one complete try on an io context of its own and returns
 * the error or an empty string. The agent state lives as long as the test, so a key pinned by one
 * attempt decides what the next one sends and accepts.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/signal_client/registration.hpp"
#include "agent/signal_client/signal_text.hpp"
#include "agent/state/config.hpp"
#include "agent/testing/test_pki.hpp"
#include "agent/testing/test_server.hpp"

namespace velmora::signal_client {
namespace {

using agent_testing::TestPki;
using agent_testing::TestSignalServer;
using Upgrade = TestSignalServer::Upgrade;

std::string read_all(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string; binary mode keeps the bytes as they are
  // on disk.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Registration : public ::testing::Test {
 protected:
  // Set up here and not in a constructor, so that a failed ASSERT ends the setup and the test body
  // is skipped.
  void SetUp() override {
    // The process id and the test name keep runs in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-reg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "agent.json";
    auto config = state::load_or_create_config(path_);
    ASSERT_TRUE(config) << config.error().full();
    // This address is not dialled: attempt() passes the test server's own.
    auto st = state::new_agent_state(*config, path_, "wss://x/ws/agent", {}, std::nullopt, {});
    ASSERT_TRUE(st) << st.error().full();
    state_ = *st;
    auto tls = tls::build_tls_config(pki_.ca_pem);
    ASSERT_TRUE(tls);
    tls_ = *tls;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One attempt; the error chain, or "" once registered.
  std::string attempt(const TestSignalServer& server, std::string token = "",
                      std::optional<std::string> enroll = "enrol-1") {
    runtime::asio::io_context io;
    // Returned if the io context runs out of work before the handler below is called.
    std::string out = "not finished";
    state::Connection c{server.url(), token, false};
    runtime::asio::co_spawn(io,
                            connect_and_register(c, enroll, *state_, pool_, tls_, {}, std::nullopt),
                            [&](std::exception_ptr e, Result<std::unique_ptr<WsClient>> r) {
                              // Rethrown through io.run(), so an exception fails the test instead
                              // of looking like an error result.
                              if (e) std::rethrow_exception(e);
                              out = r ? "" : r.error().full();
                            });
    io.run();
    return out;
  }

  TestPki pki_ = TestPki::make();
  std::filesystem::path dir_, path_;
  std::shared_ptr<state::AgentState> state_;
  std::shared_ptr<tls::TlsConfig> tls_;
  runtime::asio::thread_pool pool_{1};
};

TEST_F(Registration, SendsTheIdentityAndPinsTheKey) {
  TestSignalServer server({.tls = pki_});
  EXPECT_EQ(attempt(server, "tok"), "");
  auto sent = server.wait_received(1);
  ASSERT_EQ(sent.size(), 1u);
  auto reg = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(reg["type"], "register");
  EXPECT_EQ(reg["device_id"], state_->identity().device_id);
  EXPECT_EQ(reg["device_secret"], state_->identity().device_secret);
  EXPECT_EQ(reg["access_token"], "tok");
  EXPECT_EQ(reg["enrollment_token"], "enrol-1");  // no key pinned yet
  EXPECT_TRUE(state_->pinned_server_key());
  EXPECT_EQ(state_->status_snapshot().connection.state, protocol::ConnectionState::Connected);

  // Once a key is pinned the enrolment token goes as null.
  EXPECT_EQ(attempt(server), "");
  sent = server.wait_received(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(sent[1])["enrollment_token"].is_null());
}

TEST_F(Registration, AChangedServerKeyEndsTheAttemptAndLeavesTheConfigAlone) {
  TestSignalServer server({.tls = pki_});
  ASSERT_EQ(attempt(server), "");
  const std::string saved = read_all(path_);
  // The three parts are the texts sent before the answer, the answer itself and those sent after
  // it. Here the answer carries a key other than the one pinned by the first attempt.
  server.set_registration(
      {{}, TestSignalServer::registered("//////////////////////////////////////////8="), {}});
  auto err = attempt(server);
  EXPECT_EQ(err, "server key changed");
  EXPECT_EQ(link_error_text(err, false),
            "서버의 키가 처음 등록한 서버와 다릅니다. 다른 서버이거나 서버가 다시 설치되었습니다.");
  // Equal bytes mean the key pinned first is still the one on disk.
  EXPECT_EQ(read_all(path_), saved);
}

TEST_F(Registration, FailuresBeforeRegistration) {
  struct Case {
    Upgrade upgrade;
    TestSignalServer::Registration reg;
    std::string error;
    std::string text;  // the Korean user text, without a token
  };
  // The "pong" in the second case is skipped while the agent waits for the answer.
  const std::vector<Case> cases = {
      {Upgrade::CloseAfter,
       {},
       "closed before registration",
       "서버가 등록 전에 연결을 닫았습니다. 서버 주소가 맞는지 확인하세요."},
      {Upgrade::Accept,
       {{R"({"type":"pong"})"}, TestSignalServer::error("unauthorized"), {}},
       "registration rejected: unauthorized",
       "이 서버는 접근 토큰을 요구합니다. 설정에서 접근 토큰을 입력하세요."},
      {Upgrade::Accept,
       {{}, TestSignalServer::error("id_conflict"), {}},
       "registration rejected: id_conflict",
       "서버에 같은 기기 ID가 다른 기기로 등록되어 있습니다. 서버 관리자에게 문의하세요."},
  };
  // The cases share one agent state, which works because none of them gets as far as pinning a
  // key.
  for (const auto& c : cases) {
    TestSignalServer server({.tls = pki_, .upgrade = c.upgrade, .registration = c.reg});
    auto err = attempt(server);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(link_error_text(err, false), c.text) << err;
  }
  // Must stay ahead of the last attempt, which registers and so pins a key.
  EXPECT_FALSE(state_->pinned_server_key());

  // Garbage before "registered" ends the attempt with the parse error; after it, it is not
  // read here (the running session only warns about it).
  TestSignalServer garbage(
      {.tls = pki_,
       .registration = {
           {"garbage"}, TestSignalServer::registered(TestSignalServer::kServerKey), {}}});
  auto err = attempt(garbage);
  EXPECT_FALSE(err.empty());
  // Just the prefix is compared; the rest is the parser's own message.
  EXPECT_TRUE(link_error_text(err, false).starts_with("연결 오류: ")) << err;
  TestSignalServer after(
      {.tls = pki_,
       .registration = {
           {}, TestSignalServer::registered(TestSignalServer::kServerKey), {"garbage"}}});
  EXPECT_EQ(attempt(after), "");
}

}  // namespace
}  // namespace velmora::signal_client
