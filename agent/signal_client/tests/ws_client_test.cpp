/*
 * Exercises the TLS configuration builder and WsClient against a TestSignalServer that each
 * connection test sets up with its own behaviour. run_task drives a coroutine to its end on a
 * private io_context, which lets the tests read as straight-line code. connect_error builds on it
 * and reduces a connection attempt to one string. Several of those strings then go through
 * link_error_text, which ties the client's error wording to the text shown to users. For TLS, the
 * client's configuration must come from the same TestPki as the server's, or the handshake fails.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/signal_client/signal_text.hpp"
#include "agent/signal_client/ws_client.hpp"
#include "agent/testing/test_pki.hpp"
#include "agent/testing/test_server.hpp"
#include "agent/tls/tls.hpp"
#include "platform/testing/files.hpp"

namespace velmora::signal_client {
namespace {

using namespace std::chrono_literals;
using agent_testing::TestPki;
using agent_testing::TestSignalServer;

// Blocks until the task is done: io.run() returns once no work is left, and by then the completion
// handler has stored either the value or the exception. Because the call blocks, a task may hold
// references to the caller's locals, such as the test server.
template <class T>
T run_task(runtime::Task<T> task) {
  runtime::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  runtime::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    // When the task threw, v is only a default-constructed filler, so it is not kept.
    if (!e) out = std::move(v);
  });
  io.run();
  // Rethrowing here brings the exception into the calling test, and also ensures that `out` holds
  // a value when it is dereferenced below.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::shared_ptr<tls::TlsConfig> trusting(const TestPki& pki) {
  auto tls = tls::build_tls_config(pki.ca_pem);
  EXPECT_TRUE(tls) << fmt::format("{:#}", tls.error());
  return *tls;
}

// Connects and reports the error chain, or "" on success.
std::string connect_error(std::string url, std::shared_ptr<tls::TlsConfig> tls, WsTimings t = {}) {
  // The inputs are parameters rather than captures, so they are stored in the coroutine frame and
  // do not depend on how long the lambda object lives.
  return run_task([](std::string url, std::shared_ptr<tls::TlsConfig> tls,
                     WsTimings t) -> runtime::Task<std::string> {
    auto c = co_await WsClient::connect(url, tls, t);
    co_return c ? std::string() : c.error().full();
  }(url, tls, t));
}

using velmora::testing::TempDir;

// Writes `text` as `name` in `dir`; its path.
std::filesystem::path write_to(const TempDir& dir, const std::string& name,
                               const std::string& text) {
  velmora::testing::write_file(dir.path() / name, text);
  return dir.path() / name;
}

TEST(TlsConfig, TrustsTheOsRootsAndTheCaFileCertificatesOnly) {
  auto pki = TestPki::make();
  auto none = tls::build_tls_config(std::nullopt);
  ASSERT_TRUE(none);
  // Needs a machine whose system store holds at least one root certificate.
  EXPECT_GT((*none)->os_roots, 0u);
  EXPECT_EQ((*none)->ca_file_roots, 0u);

  TempDir dir;
  // A key section beside the certificate is ignored.
  auto with_key = tls::load_tls_config(write_to(dir, "ca.pem", pki.server_key_pem + pki.ca_pem));
  ASSERT_TRUE(with_key) << fmt::format("{:#}", with_key.error());
  EXPECT_EQ((*with_key)->ca_file_roots, 1u);
  // The CA file adds to the system roots and does not replace them.
  EXPECT_EQ((*with_key)->os_roots, (*none)->os_roots);
}

TEST(TlsConfig, BadCaFilesFailTheBuild) {
  auto pki = TestPki::make();
  TempDir dir;
  struct Case {
    std::string name, text, error;
  };
  std::string broken = pki.ca_pem;
  // Position +5 from the first newline is the fifth character of the first base64 line. The BEGIN
  // and END markers stay intact while "!" is not valid base64, so a certificate is found but
  // cannot be parsed. That gives a different error from the files with no certificate at all.
  broken.replace(broken.find('\n') + 5, 8, "!!!!!!!!");
  for (const auto& c : std::vector<Case>{
           {"key.pem", pki.server_key_pem, "the CA file contains no certificate"},
           {"der.bin", std::string("\x30\x82\x01\x0a\x02\x82", 6),
            "the CA file contains no certificate"},
           {"empty.pem", "", "the CA file contains no certificate"},
           {"broken.pem", broken, "parse CA certificate"},
       }) {
    auto r = tls::load_tls_config(write_to(dir, c.name, c.text));
    ASSERT_FALSE(r) << c.name;
    // what() is compared because it holds the outermost message alone; full() adds the underlying
    // causes and serves as failure output.
    EXPECT_EQ(r.error().what(), c.error) << c.name << ": " << r.error().full();
  }
  auto missing = tls::load_tls_config(dir.path() / "nope.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "read CA certificate " + (dir.path() / "nope.pem").string() +
                                        ": No such file or directory");
}

TEST(WsClient, PlainWsOnlyToALoopbackHost) {
  auto none = *tls::build_tls_config(std::nullopt);
  // An IPv4 address, a host name and an IPv6 address are each refused, and the upper-case scheme
  // makes no difference. The exact error shows that the rule ended the attempt, not a failed
  // connection.
  for (std::string url : {"ws://192.0.2.10/ws/agent", "ws://relay.example:8080/ws/agent",
                          "WS://[2001:db8::1]/ws/agent"}) {
    EXPECT_EQ(connect_error(url, none),
              "connect " + url + ": plain ws:// is allowed only to a loopback host; use wss://");
  }
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.5.0.9"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("LocalHost"));
  EXPECT_FALSE(is_loopback_host("10.0.0.1"));
  // The name has to match as a whole; starting with "localhost" is not enough.
  EXPECT_FALSE(is_loopback_host("localhost.example"));

  TestSignalServer plain({});
  EXPECT_EQ(connect_error(plain.url(), none), "");
}

TEST(WsClient, ParsesAddresses) {
  // One address covers several rules: the scheme ignores case, the brackets are stripped from the
  // IPv6 host, the query stays in the target and the fragment is dropped.
  auto u = parse_ws_url("WSS://[::1]:8443/ws/agent?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/ws/agent?x=1");
  // Without a port or path, ws falls back to port 80 and the target "/".
  auto d = parse_ws_url("ws://localhost");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 80);
  EXPECT_EQ(d->target, "/");
  // In order: wrong scheme, empty host, port 0, a port above 65535, user info before the host, and
  // no scheme.
  for (auto bad :
       {"http://a/", "wss://", "wss://a:0/", "wss://a:70000/", "wss://u@a/", "a.example"})
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
}

TEST(WsClient, ExchangesMessagesOverTlsWithTheTestCa) {
  auto pki = TestPki::make();
  TestSignalServer server({.tls = pki});
  auto tls = trusting(pki);
  auto got = run_task([](std::string url, std::shared_ptr<tls::TlsConfig> tls,
                         TestSignalServer& server) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto c = co_await WsClient::connect(url, tls);
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the failure is
    // recorded by hand before co_return.
    if (!c) {
      ADD_FAILURE() << c.error().full();
      co_return out;
    }
    auto w = co_await (*c)->write_text(R"({"type":"register","device_id":"d"})");
    EXPECT_TRUE(w);
    // read_text has two layers: the outer one is an error, the inner one is empty when the
    // connection ended in order. Both become "?" here, so a bad read shows up in the comparison
    // instead of being dereferenced.
    auto m = co_await (*c)->read_text();
    out.push_back(m && *m ? **m : "?");
    // Pushed only after the registration reply was read, which fixes the order of the two
    // messages.
    server.push(R"({"type":"pong"})");
    m = co_await (*c)->read_text();
    out.push_back(m && *m ? **m : "?");
    server.close_connections();
    m = co_await (*c)->read_text();
    EXPECT_TRUE(m && !*m) << "a close frame is an orderly end";
    co_return out;
  }(server.url(), tls, server));
  EXPECT_EQ(got,
            (std::vector<std::string>{TestSignalServer::registered(TestSignalServer::kServerKey),
                                      R"({"type":"pong"})"}));
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{R"({"type":"register","device_id":"d"})"}));
}

TEST(WsClient, HostNameIsChecked) {
  auto pki = TestPki::make();
  TestSignalServer server({.tls = pki});
  auto tls = trusting(pki);
  // The certificate names 127.0.0.1 and localhost, not other loopback addresses.
  EXPECT_EQ(connect_error(server.url(), tls), "");
  EXPECT_EQ(connect_error(fmt::format("wss://localhost:{}/ws/agent", server.port()), tls), "");
  auto err = connect_error(fmt::format("wss://127.0.0.2:{}/ws/agent", server.port()), tls);
  // An empty err, meaning the connection was accepted, also enters this branch and fails the check
  // inside.
  if (err.find("tcp connect") == std::string::npos) {  // 127.0.0.2 may not be routed here
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  }
}

TEST(WsClient, ACertificateFromAnUnknownCaIsRefused) {
  auto server_pki = TestPki::make("Somebody Else's CA");
  auto our_pki = TestPki::make();
  TestSignalServer server({.tls = server_pki});
  auto err = connect_error(server.url(), trusting(our_pki));
  EXPECT_TRUE(err.starts_with("connect " + server.url() + ": TLS handshake: ")) << err;
  // The lower-case "certificate" matters: signal_text_test.cpp uses "Certificate verify failed",
  // and link_error_text must recognise both spellings.
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
  EXPECT_EQ(link_error_text(err, false), "서버 인증서를 신뢰할 수 없습니다. (" + err + ")");
}

TEST(WsClient, AServerThatNeverAnswersTheUpgradeTimesOut) {
  auto pki = TestPki::make();
  TestSignalServer server({.tls = pki, .upgrade = TestSignalServer::Upgrade::NeverAnswer});
  // The server's certificate is trusted, so the attempt gets as far as the upgrade. The connect
  // limit therefore has to cover the wait for the HTTP answer as well.
  auto err = connect_error(server.url(), trusting(pki), {.connect = 150ms});
  EXPECT_EQ(err, "connect " + server.url() + ": timed out");
  EXPECT_EQ(link_error_text(err, false),
            "서버가 응답하지 않습니다. 주소, 네트워크, 방화벽을 확인하세요.");
}

TEST(WsClient, RefusedUpgradeAndRefusedConnection) {
  auto pki = TestPki::make();
  TestSignalServer server({.tls = pki, .upgrade = TestSignalServer::Upgrade::Refuse404});
  auto err = connect_error(server.url(), trusting(pki));
  EXPECT_EQ(err, "connect " + server.url() + ": HTTP error: 404 Not Found");
  EXPECT_EQ(link_error_text(err, false),
            "서버 주소의 경로가 틀렸습니다. 주소가 /ws/agent 로 끝나는지 확인하세요.");

  std::string closed_url;
  {
    // Starting a server and destroying it yields a well-formed address on which nothing listens
    // any more.
    TestSignalServer gone({.tls = pki});
    closed_url = gone.url();
  }
  err = connect_error(closed_url, trusting(pki));
  // Only the prefix is compared, since the rest is the system's own wording for the failure.
  EXPECT_TRUE(err.starts_with("connect " + closed_url + ": tcp connect: ")) << err;
  EXPECT_TRUE(link_error_text(err, false).starts_with("서버에 연결하지 못했습니다.")) << err;
}

// Reads until the connection ends; the error chain or "end".
runtime::Task<std::string> read_to_end(WsClient& c) {
  // Messages are discarded, so the loop ends only on an error or an orderly close.
  for (;;) {
    auto m = co_await c.read_text();
    if (!m) co_return m.error().full();
    if (!*m) co_return "end";
  }
}

TEST(WsClient, ASilentServerIsClosedAfterTheIdleTimeButALiveOneIsKept) {
  auto pki = TestPki::make();
  auto tls = trusting(pki);
  // The short idle limit keeps the test quick, while the long connect limit keeps a slow handshake
  // from being mistaken for the idle case.
  const WsTimings t{.connect = 5s, .idle = 300ms};

  TestSignalServer silent({.tls = pki, .upgrade = TestSignalServer::Upgrade::SilentAfter});
  auto err = run_task([](std::string url, std::shared_ptr<tls::TlsConfig> tls,
                         WsTimings t) -> runtime::Task<std::string> {
    auto c = co_await WsClient::connect(url, tls, t);
    if (!c) co_return c.error().full();
    co_return co_await read_to_end(**c);
  }(silent.url(), tls, t));
  // The absence of a "connect" prefix shows that the upgrade succeeded and the idle limit ended
  // the connection later. The number is t.idle in milliseconds.
  EXPECT_EQ(err, "nothing received from the server for 300 ms");

  // A server that sends nothing but answers the pings stays connected past the idle time.
  TestSignalServer live({.tls = pki});
  auto kept = run_task([](std::string url, std::shared_ptr<tls::TlsConfig> tls, WsTimings t,
                          TestSignalServer& server) -> runtime::Task<std::string> {
    auto c = co_await WsClient::connect(url, tls, t);
    if (!c) co_return c.error().full();
    // Three idle periods are 900 ms against a limit of 300 ms, so the read below survives only if
    // answered pings count as received data. The timer shares the coroutine's executor and fires
    // while that read is suspended.
    runtime::asio::steady_timer later(co_await runtime::asio::this_coro::executor, 3 * t.idle);
    later.async_wait([&](boost::system::error_code) { server.push("still here"); });
    auto m = co_await (*c)->read_text();
    if (!m) co_return m.error().full();
    co_return m->value_or("end");
  }(live.url(), tls, t, live));
  EXPECT_EQ(kept, "still here");
}

TEST(WsClient, ServerScriptsGarbageAndRefusals) {
  auto pki = TestPki::make();
  auto tls = trusting(pki);
  // The scripted replies mix invalid JSON, an error message and one more text after the error.
  TestSignalServer server(
      {.tls = pki,
       .registration = {{"not json"}, TestSignalServer::error("unauthorized"), {"after"}}});
  auto got =
      run_task([](std::string url,
                  std::shared_ptr<tls::TlsConfig> tls) -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto c = co_await WsClient::connect(url, tls);
        // The empty result makes the comparison at the end fail, so a failed connect does not go
        // unnoticed.
        if (!c) co_return out;
        co_await (*c)->write_text(R"({"type":"register"})");
        // All three texts must arrive unchanged and in order: the client neither parses them nor
        // ends the connection on an error reply. Interpreting them is left to the caller.
        for (int i = 0; i < 3; ++i) {
          auto m = co_await (*c)->read_text();
          out.push_back(m && *m ? **m : "?");
        }
        co_await (*c)->close();
        co_return out;
      }(server.url(), tls));
  EXPECT_EQ(got, (std::vector<std::string>{"not json", TestSignalServer::error("unauthorized"),
                                           "after"}));
}

}  // namespace
}  // namespace velmora::signal_client
