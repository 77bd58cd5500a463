// The company routes on the real listener, against the scripted HTTPS company server: curl for
// each route's way through the server, and the host page's sign-in from headless Chromium.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "agent/org/links.hpp"
#include "agent/org/tests/company_server.hpp"
#include "agent/testing/silent_server.hpp"
#include "api_fixture.hpp"
#include "platform/testing/event_log.hpp"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using org::testing::CompanyServer;
using testing::FixtureOptions;
using testing::HostUiFixture;

// The scripted company server and the folder for its files and the login file. Each test first
// gets a listener from listen(), then scripts the server's answers with on() and reads the
// requests that arrived with take().
class OrgRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<CompanyServer>(dir_.path());
    ASSERT_GT(server_->port(), 0);
  }
  // A listener whose company server is the scripted one; the login file lies beside agent.json.
  std::unique_ptr<HostUiFixture> listen(FixtureOptions o = {}) {
    // Both clients are given the scripted server's CA, without which its certificate would be
    // refused.
    auto company = org::org_client(dir_.path() / "conf" / "org-session", server_->ca());
    EXPECT_TRUE(company);
    auto http = org::api_http_client(server_->ca());
    EXPECT_TRUE(http);
    o.org = OrgServices{*company, *http};
    auto ui = std::make_unique<HostUiFixture>(std::move(o));
    // The clients were given no address. They find the scripted server through this connection
    // address, so it must be set before the first company call.
    ui->state().apply_connection(
        {"wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws/agent", "", false});
    return ui;
  }
  // Must run before the login it answers. The token T9 turns up again as the bearer of later
  // company calls.
  void sign_in_script() {
    server_->on("POST /api/auth/app-login",
                {{"status", 200}, {"body", {{"token", "T9"}, {"username", "kim"}}}});
  }

  // Declared before the server, so the folder is removed only after the server has ended.
  velmora::testing::TempDir dir_{"velmora-api-org"};
  std::unique_ptr<CompanyServer> server_;
};

TEST_F(OrgRoutes, SignInCallAndSignOutThroughTheListener) {
  auto ui = listen();
  auto before = ui->curl("GET", "/api/org");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body_json()["logged_in"], false);
  EXPECT_EQ(before.header("cache-control"), "no-cache");

  sign_in_script();
  // The blanks are there to be trimmed: " kim " and " 1 " must reach the company server as "kim"
  // and "1".
  auto login = ui->post("/api/org/login", R"({"username":" kim ","password":"pw","totp":" 1 "})");
  EXPECT_EQ(login.status, 200) << login.body;
  // Compared as exact text, which fixes the order of the members and shows that the token T9 does
  // not go to the page. The scripted answer names no role or company, hence false and null.
  EXPECT_EQ(
      login.body,
      R"({"logged_in":true,"username":"kim","is_admin":false,"is_client":false,"company":null})");
  // take() also empties the list, so the count further down starts again from here.
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
            (json{{"username", "kim"}, {"password", "pw"}, {"totp", "1"}}));

  // The body reader stands before the route: a missing key, no request upstream.
  auto missing = ui->post("/api/org/login", R"({"username":"a"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `password`"), std::string::npos) << missing.body;

  server_->on("GET /api/devices", {{"status", 200}, {"body", {{"devices", json::array()}}}});
  auto call = ui->post("/api/org/call", R"({"method":"GET","path":"/api/devices"})");
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, R"({"devices":[]})");
  // The method and the trailing slash both differ from the call allowed above. The refusal comes
  // from the host itself, without a request to the company server.
  auto refused = ui->post("/api/org/call", R"({"method":"POST","path":"/api/devices/"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"not_allowed"})");
  // A redirect answer reaches the page as 502, and nobody follows it.
  server_->on(
      "POST /api/devices/pair",
      {{"status", 307}, {"headers", {{"Location", "{other}/api/devices/pair"}}}, {"body", ""}});
  auto moved = ui->post("/api/org/pair", R"({"code":"123 456 7890"})");
  EXPECT_EQ(moved.status, 502);
  seen = server_->take();
  // The two are the device list and the pairing. The login with a missing key and the refused call
  // sent nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer T9");
  // A followed redirect would show up as a further request, or as one taken by a listener other
  // than "main".
  for (const json& s : seen)
    EXPECT_EQ(s["listener"], "main");

  server_->on("POST /api/auth/logout", {{"status", 200}, {"body", "{}"}});
  auto out = ui->curl("POST", "/api/org/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body_json()["logged_in"], false);
  // Signing out removes the login file too, so the login does not come back with the next start.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "conf" / "org-session"));
}

using agent_testing::SilentServer;

// Company calls that hang hold no thread: with more of them waiting than the runtime has threads,
// the host's own routes are answered while every one of them still waits.
TEST_F(OrgRoutes, HangingCompanyCallsDelayNoOtherRoute) {
  // Declared before the host UI, so it is still there when the host UI ends with the calls
  // waiting.
  SilentServer silent;
  auto ui = listen();
  ui->state().apply_connection(
      {"ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws/agent", "", false});
  // Must stay above the runtime's number of threads, or the test would pass even if each waiting
  // call held one.
  constexpr std::size_t kHanging = 8;
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> calls;
  // Written by hand on raw sockets, because curl would wait for the reply and the test's thread
  // could not send the next call. The Host and token headers are what the guard asks for.
  const std::string call = "GET /api/pairings HTTP/1.1\r\nHost: " + ui->host() +
                           "\r\nx-velmora-token: " + ui->token() + "\r\n\r\n";
  for (std::size_t i = 0; i < kHanging; ++i) {
    calls.emplace_back(io);
    calls.back().connect({boost::asio::ip::address_v4::loopback(), ui->port()});
    boost::asio::write(calls.back(), boost::asio::buffer(call));
  }
  // Every call has reached the company server and waits for its answer.
  for (int i = 0; i < 20000 && silent.accepted() < kHanging; ++i)
    std::this_thread::sleep_for(1ms);
  // The loop above gives up after 20000 waits of 1 ms, at least 20 seconds. The assertion then
  // reports how many calls arrived.
  ASSERT_EQ(silent.accepted(), kHanging);

  auto otp = ui->curl("POST", "/api/otp/refresh");
  EXPECT_EQ(otp.status, 200) << otp.body;
  auto status = ui->curl("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  // None of the company calls has been answered meanwhile.
  for (auto& c : calls) {
    // A waiting call gives would_block at once. An answered one would give a byte and a closed one
    // the end of the stream, so both would fail the check.
    c.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    c.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << ec.message();
  }
}

TEST_F(OrgRoutes, ViewerAddressesCarryTheListenersPortAndToken) {
  // Opened on the server's thread, read here: the log orders the two.
  velmora::testing::EventLog<std::string> opened;
  FixtureOptions o;
  // The callback refers to opened on this stack frame, so opened is declared before the host UI
  // that may call it.
  o.open_viewer = std::make_shared<
      std::function<std::expected<void, std::string>(std::string_view, std::string_view)>>(
      [&](std::string_view url, std::string_view) -> std::expected<void, std::string> {
        opened.push(std::string(url));
        return {};
      });
  auto ui = listen(std::move(o));
  // The dashes are dropped from the code, giving 1234567890, and the blank in the name becomes
  // %20.
  auto connect = ui->post("/api/connect", R"({"code":"123-456-7890","name":"a b"})");
  EXPECT_EQ(connect.status, 200);
  // The viewer's address is the agent's with /ws/agent replaced by /ws/viewer. It is
  // percent-encoded because it travels as a value in the fragment.
  std::string server =
      org::percent_encode("wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws/viewer");
  std::string from = org::percent_encode(org::computer_name());
  EXPECT_EQ(connect.body_json()["url"], "http://127.0.0.1:" + std::to_string(ui->port()) +
                                            "/index.html#code=1234567890&server=" + server +
                                            "&name=a%20b&from=" + from);

  sign_in_script();
  ASSERT_EQ(ui->post("/api/org/login", R"({"username":"kim","password":"pw"})").status, 200);
  // The ampersand would end the parameter if it were passed on as it is. It must come out as %26,
  // so "k&1" becomes k%261.
  server_->on("POST /api/connect-ticket", {{"status", 200}, {"body", {{"ticket", "k&1"}}}});
  auto device = ui->post("/api/org/connect", R"({"device_id":"987654321"})");
  EXPECT_EQ(device.status, 200) << device.body;
  // The request has no name, so the parameter is there but empty. Unlike the address for a code,
  // the one for a device ends with the UI token.
  EXPECT_EQ(device.body_json()["url"], "http://127.0.0.1:" + std::to_string(ui->port()) +
                                           "/index.html#device=987654321&ticket=k%261&server=" +
                                           server + "&name=&from=" + from + "&t=" + ui->token());
  // One address was opened for each of the two connects, in order, so index 1 belongs to the
  // device.
  const auto urls = opened.snapshot();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1], device.body_json()["url"]);
}

TEST_F(OrgRoutes, PreviewedBundleIsSentWithTheMemo) {
  auto ui = listen();
  auto preview = ui->curl("POST", "/api/diagnostics/preview");
  ASSERT_EQ(preview.status, 200);
  std::string id = preview.body_json()["id"];
  // The first attempt is turned away by the company server. Its 429 reaches the page as 502 with
  // "rate_limited", and the bundle is kept, so the same id can be sent again.
  server_->on("POST /api/agent/reports", {{"status", 429}, {"body", "{}"}});
  std::string send = R"({"id":")" + id + R"(","memo":"printer stuck"})";
  auto limited = ui->post("/api/diagnostics/send", send);
  EXPECT_EQ(limited.status, 502);
  EXPECT_EQ(limited.body, R"({"error":"rate_limited"})");
  server_->on("POST /api/agent/reports",
              {{"status", 200}, {"body", {{"no", "D-1"}, {"expires_at", 9}}}});
  auto sent = ui->post("/api/diagnostics/send", send);
  EXPECT_EQ(sent.body, R"({"no":"D-1","expires_at":9})");
  // A successful send uses the id up. The third attempt ends at the host, and the server sees only
  // two requests.
  EXPECT_EQ(ui->post("/api/diagnostics/send", send).body, R"({"error":"expired"})");
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["device"], ui->state().identity().device_id);
  // Reports are sent under the device's own id and secret. Nobody has signed in during this test.
  EXPECT_EQ(seen[1]["authorization"], "Bearer " + ui->state().identity().device_secret);
  auto bundle = json::parse(seen[1]["body"].get<std::string>());
  EXPECT_EQ(bundle["memo"], "printer stuck");
  EXPECT_EQ(bundle["kind"], preview.body_json()["bundle"]["kind"]);
}

// The host page signs in from Chromium: the page's call goes through the guard and the
// listener to the company server.
TEST_F(OrgRoutes, HostPageSignsInFromChromium) {
  FixtureOptions o;
  // The page takes the token from the fragment of its address and writes the outcome into the
  // element "out", where the dumped DOM shows it.
  o.pages["host.html"] = R"(<!doctype html><html><body><pre id="out">pending</pre><script>
const t = new URLSearchParams(location.hash.slice(1)).get('t');
fetch('/api/org/login', {method: 'POST',
  headers: {'x-velmora-token': t, 'Content-Type': 'application/json'},
  body: JSON.stringify({username: ' kim ', password: 'pw', totp: '123456'})})
  .then(async r => { document.getElementById('out').textContent = r.status + ' ' + await r.text(); })
  .catch(e => { document.getElementById('out').textContent = 'failed ' + e; });
</script></body></html>)";
  auto ui = listen(std::move(o));
  sign_in_script();
  velmora::testing::TempDir profile("velmora-chromium");
  // The timeout of 90 seconds ends a stuck browser before the 100 seconds of run() are over. The
  // virtual time budget lets the fetch finish before the DOM is dumped, and the profile folder
  // keeps the run apart from any other browser profile.
  auto dom = velmora::testing::run(
                 {"/usr/bin/timeout", "90", "/usr/bin/chromium", "--headless", "--disable-gpu",
                  "--no-sandbox", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=5000",
                  "--dump-dom", ui->url() + "host.html#t=" + ui->token()},
                 {}, {}, std::chrono::seconds(100))
                 .out;
  // "pending" left in the dump means that no answer came in time, and "failed" that the fetch
  // itself went wrong.
  EXPECT_NE(dom.find(R"(200 {"logged_in":true,"username":"kim")"), std::string::npos) << dom;
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
            (json{{"username", "kim"}, {"password", "pw"}, {"totp", "123456"}}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "conf" / "org-session"));
}

}  // namespace
}  // namespace velmora::api
