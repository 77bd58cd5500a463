// The rule for addresses derived from the server address, and the diagnostics upload that keeps
// to it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/http/address.hpp"
#include "agent/http/client.hpp"
#include "agent/org/routes.hpp"
#include "agent/org/tests/harness.hpp"

namespace velmora::org {
namespace {

TEST(SecureAddress, HttpsOrPlainHttpToThisComputerOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://relay.example/api/agent/logs", true},
      {"HTTPS://192.0.2.2:8443/x", true},
      {"http://127.0.0.1:9/api/agent/logs", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost:8080/x", true},
      {"http://LocalHost/x", true},
      {"http://[::1]:9/x", true},
      {"http://192.0.2.2:8080/api/agent/logs", false},
      {"http://10.0.0.1/x", false},
      {"http://128.0.0.1/x", false},
      {"http://localhost.example/x", false},
      {"http://127.0.0.1.example/x", false},
      {"http://[::2]/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://user@192.0.2.2/x", false},
      {"ftp://127.0.0.1/x", false},
      {"ws://127.0.0.1/x", false},
      {"/api/agent/logs", false},
      {"", false},
  };
  for (auto [url, ok] : cases)
    EXPECT_EQ(http::secure_address(url), ok) << url;

  EXPECT_TRUE(http::is_loopback_host("::1"));
  EXPECT_TRUE(http::is_loopback_host("127.5.0.9"));
  EXPECT_FALSE(http::is_loopback_host("127.1"));
  EXPECT_FALSE(http::is_loopback_host(""));

  EXPECT_EQ(http::check_secure_address("http://192.0.2.2:8080/x").error().full(),
            "http://192.0.2.2:8080/x is plain http to another computer");
  EXPECT_EQ(http::check_secure_address("nothing").error().full(), "nothing is not an http address");
}

TEST(SecureAddress, BaseOfTheServerAddress) {
  const std::pair<std::string_view, std::string_view> allowed[] = {
      {"wss://relay.example/ws/agent", "https://relay.example"},
      {"ws://127.0.0.1:9/ws/agent", "http://127.0.0.1:9"},
      {"ws://localhost/ws/agent", "http://localhost"},
      {"https://h:1/x", "https://h:1"},
  };
  for (auto [server, base] : allowed)
    EXPECT_EQ(http::secure_base_url(server).value_or("refused"), base) << server;
  for (std::string_view server :
       {"ws://192.0.2.2:8080/ws/agent", "http://relay.example/", "relay.example:443"}) {
    auto base = http::secure_base_url(server);
    ASSERT_FALSE(base) << server;
    EXPECT_TRUE(base.error().full().ends_with(" is plain http to another computer")) << server;
  }
}

// Refused before any connection is made: no address is contacted at all.
TEST(SecureAddress, DiagnosticsUploadIsOffForPlainHttpToAnotherComputer) {
  auto client = http::Client::create({});
  ASSERT_TRUE(client);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, upload_diag_report(**client, "http://198.51.100.7:9", "123456789", "secret", "{}"),
      boost::asio::use_future);
  io.run();
  auto sent = done.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, DiagSendErrorKind::Other);
  EXPECT_EQ(sent.error().text,
            "diagnostics upload is off: http://198.51.100.7:9/api/agent/reports is plain http to "
            "another computer");
}

}  // namespace
}  // namespace velmora::org

namespace velmora::org::testing {
namespace {

// A company server on plain http to another computer: no request at all, the route answers as
// for an unreachable server, and a WARN names the refused address.
TEST_F(OrgTest, CompanyRequestsAreOffForPlainHttpToAnotherComputer) {
  ctx_.state->init_connection({"ws://198.51.100.7:9/ws/agent", "", true});
  ctx_.org->replace({"http://198.51.100.7:9", "t", "u", false, false, std::nullopt});
  velmora::testing::LogRecorder::get().take();
  EXPECT_EQ(run(post_org_call(ctx_, OrgCallBody{"GET", "/api/devices", std::nullopt})),
            (Reply{502, R"({"error":"server_unreachable"})"}));
  EXPECT_EQ(run(get_org_server_info(ctx_)), (Reply{200, R"({"signup":false})"}));
  EXPECT_TRUE(velmora::testing::LogRecorder::get().saw(
      "company server requests are off: http://198.51.100.7:9/api/devices is plain http to "
      "another computer"));
  EXPECT_TRUE(server_->take().empty());
}

}  // namespace
}  // namespace velmora::org::testing
