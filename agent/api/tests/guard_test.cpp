// The guard in front of the API routes, the framing rules before it and the reply headers, over
// the real listener.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "agent/api/guard.hpp"
#include "api_fixture.hpp"

namespace velmora::api {
namespace {

using testing::HostUiFixture;
using testing::HttpReply;

// Sends requests with good and bad Host, Origin and token values to a running host UI and checks
// which layer answers. Malformed requests get 400 or 431 before the guard; the guard then tests
// Host, Origin and token in that order, with 403, 403 and 401; only after it come 405 and the
// route itself. Pages and paths that are no route bypass the guard. curl sends the ordinary
// requests, a raw socket those that must go out byte for byte, and the last test calls the guard
// directly.
class GuardTest : public ::testing::Test {
 protected:
  HostUiFixture ui_;
  // Must stay below ui_: members are initialised in the order of declaration, and the port is
  // known only once the fixture has started its listener.
  std::string port_ = std::to_string(ui_.port());
};

// Compares the whole body, so a refusal may carry nothing but its code. The doubled braces are
// fmt's escape for single ones: bad_host gives {"error":"bad_host"}.
void expect_refusal(const HttpReply& r, int status, std::string_view code,
                    const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, fmt::format(R"({{"error":"{}"}})", code)) << what;
  EXPECT_EQ(r.header("content-type"), "application/json") << what;
}

TEST_F(GuardTest, HostOriginAndTokenTable) {
  // A valid port that differs from the bound one; 65535 wraps to 1 because 65536 is not a port. It
  // appears only in header values, nothing connects to it.
  const std::string other = std::to_string(ui_.port() == 65535 ? 1 : ui_.port() + 1);
  // A Host given in args replaces curl's own while the connection still goes to the fixture's
  // address. A name followed by a semicolon sends the header with an empty value, so "Origin;"
  // shows that an empty Origin is refused, while an absent one passes. Rows with two faults fix
  // the order of the tests by which code comes back.
  struct Case {
    std::vector<std::string> args;
    bool token;
    int status;
    std::string_view code;  // empty: passes
  } cases[] = {
      {{}, true, 200, ""},
      {{"-H", "Host: localhost:" + port_}, true, 200, ""},
      {{"-H", "Host: 127.0.0.1:" + port_, "-H", "Origin: http://localhost:" + port_},
       true,
       200,
       ""},
      {{"-H", "Host: localhost:" + port_, "-H", "Origin: http://127.0.0.1:" + port_},
       true,
       200,
       ""},
      {{"-H", "Host: LOCALHOST:" + port_}, true, 403, "bad_host"},
      {{"-H", "Host: Localhost:" + port_}, true, 403, "bad_host"},
      {{"-H", "Host: 127.0.0.1"}, true, 403, "bad_host"},
      {{"-H", "Host: 127.0.0.1:" + other}, true, 403, "bad_host"},
      {{"-H", "Host: [::1]:" + port_}, true, 403, "bad_host"},
      {{"-H", "Host;"}, true, 403, "bad_host"},                      // empty Host
      {{"-H", "Host: 127.0.0.1:" + port_ + " "}, true, 200, ""},     // HTTP drops trailing space
      {{"-H", "Host: evil.test:" + port_}, false, 403, "bad_host"},  // Host before token
      {{"-H", "Origin: null"}, true, 403, "bad_origin"},
      {{"-H", "Origin: http://127.0.0.1:" + port_ + "/"}, true, 403, "bad_origin"},
      {{"-H", "Origin: https://127.0.0.1:" + port_}, true, 403, "bad_origin"},
      {{"-H", "Origin: http://127.0.0.1:" + other}, true, 403, "bad_origin"},
      {{"-H", "Origin: http://evil.test"}, true, 403, "bad_origin"},
      {{"-H", "Origin;"}, true, 403, "bad_origin"},
      {{"-H", "Origin: http://evil.test"}, false, 403, "bad_origin"},  // Origin before token
      {{}, false, 401, "bad_token"},
      {{"-H", "x-velmora-token;"}, false, 401, "bad_token"},
  };
  for (const auto& c : cases) {
    auto r = ui_.curl("GET", "/api/status", c.args, c.token);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    if (c.code.empty()) {
      EXPECT_EQ(r.status, 200) << what << "\n" << r.body;
      // The device id shows that the status route itself answered, not merely that something
      // returned 200.
      EXPECT_EQ(r.body_json()["device_id"], ui_.state().identity().device_id) << what;
    } else {
      expect_refusal(r, c.status, c.code, what);
    }
  }

  // The token compares exactly: case, length and every character count.
  std::string upper = ui_.token();
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string changed = ui_.token();
  // Swaps the last character for one that surely differs and keeps the length, so only the
  // comparison of content can refuse it.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  for (const std::string& t : {upper, changed, ui_.token().substr(1), ui_.token() + "0"}) {
    // The false keeps the fixture from adding its own good token. With it there would be two token
    // headers, which is a 401 by itself, and the altered value would go untested.
    auto r = ui_.curl("GET", "/api/status", {"-H", "x-velmora-token: " + t}, false);
    expect_refusal(r, 401, "bad_token", t);
  }
}

TEST_F(GuardTest, PreflightsAndOtherMethodsPassTheGuardFirst) {
  // A browser's preflight carries no token.
  expect_refusal(
      ui_.curl("OPTIONS", "/api/status",
               {"-H", "Origin: http://evil.test", "-H", "Access-Control-Request-Method: GET", "-H",
                "Access-Control-Request-Headers: x-velmora-token"},
               false),
      403, "bad_origin", "foreign preflight");
  // A preflight gets no exemption: with an accepted Origin it passes that test and then fails for
  // lack of a token.
  expect_refusal(
      ui_.curl("OPTIONS", "/api/settings", {"-H", "Origin: http://127.0.0.1:" + port_}, false), 401,
      "bad_token", "own preflight");
  // A method the route does not serve: the guard first, then 405.
  expect_refusal(ui_.curl("GET", "/api/otp/refresh", {}, false), 401, "bad_token", "GET no token");
  // These carry the token and so get past the guard. OPTIONS is refused like any other method the
  // route does not serve, and the Allow header must be there.
  for (auto [method, path] : {std::pair{"GET", "/api/otp/refresh"},
                              {"DELETE", "/api/status"},
                              {"OPTIONS", "/api/status"},
                              {"PUT", "/api/settings"}}) {
    auto r = ui_.curl(method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.header("allow")) << method << " " << path;
  }
}

TEST_F(GuardTest, EveryReplyCarriesNoCacheAndNoCorsHeaders) {
  // One reply from each layer: a route, the guard, the pages, the 404 for unknown paths and the
  // body reader, since each could build its headers separately.
  std::vector<HttpReply> replies{
      ui_.curl("GET", "/api/status"),
      ui_.curl("GET", "/api/status", {}, false),
      ui_.curl("GET", "/", {}, false),
      ui_.curl("GET", "/notice.html", {}, false),
      ui_.curl("GET", "/api/no-such-route", {}, false),
      ui_.curl("POST", "/api/otp/refresh", {"-H", "Origin: http://evil.test"}),
      ui_.post("/api/code/pin", "{"),
      ui_.curl("OPTIONS", "/api/status", {"-H", "Origin: http://evil.test"}, false),
  };
  for (const auto& r : replies) {
    // header() returns just the first match, so the count is what catches a second Cache-Control
    // added by another layer.
    EXPECT_EQ(r.count("cache-control"), 1u) << r.status << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    for (const auto& [name, value] : r.headers)
      EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }
}

TEST_F(GuardTest, PagesAndUnknownApiPathsNeedNoToken) {
  auto root = ui_.curl("GET", "/", {}, false);
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<p>host</p>");
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(ui_.curl("GET", "/notice.html", {}, false).body, "<p>notice</p>");
  // Not a route: the file service's 404, not the guard's refusal.
  for (const char* path :
       {"/api/no-such-route", "/api/status/", "/api/sessions/a/b/accept", "/api/st%61tus"}) {
    // Routes are matched on the path as sent: %61 is the letter a, yet /api/st%61tus does not
    // reach the status route and ends as a 404 without a body.
    auto r = ui_.curl("GET", path, {}, false);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path << r.body;
  }
  // A query does not change the route.
  EXPECT_EQ(ui_.curl("GET", "/api/status?x=1").status, 200);
}

// Adds the blank line that ends the head. Each case's bytes must therefore end with the line break
// of its last header, or the server would go on waiting for more.
std::string request(const std::string& head) {
  return head + "\r\n";
}

TEST_F(GuardTest, MalformedRequestsOverARawSocket) {
  const std::string token = "x-velmora-token: " + ui_.token() + "\r\n";
  const std::string host = "Host: " + ui_.host() + "\r\n";
  // A second Host is a framing error, 400 even on a page that needs no guard, whereas a doubled
  // Origin or token reaches the guard and is refused there, even when both copies are good.
  struct Case {
    std::string what;
    std::string bytes;
    // Compared as a prefix, version included: the HTTP/1.0 request without a Host is answered as
    // HTTP/1.0.
    std::string status_line;
    std::string body;  // empty: not checked
  } cases[] = {
      {"well formed", "GET /api/status HTTP/1.1\r\n" + host + token + "Connection: close\r\n",
       "HTTP/1.1 200 OK", ""},
      {"two Host headers", "GET /api/status HTTP/1.1\r\n" + host + host + token, "HTTP/1.1 400",
       ""},
      {"two Host headers on a page", "GET / HTTP/1.1\r\n" + host + "Host: evil.test\r\n",
       "HTTP/1.1 400", ""},
      {"Host above 0x7E",
       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\xC3\xA9\r\n" + token,
       "HTTP/1.1 403", R"({"error":"bad_host"})"},
      {"Origin above 0x7E",
       "GET /api/status HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + port_ + "\xFF\r\n" +
           token,
       "HTTP/1.1 403", R"({"error":"bad_origin"})"},
      {"two Origins, both accepted",
       "GET /api/status HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + port_ +
           "\r\nOrigin: http://127.0.0.1:" + port_ + "\r\n" + token,
       "HTTP/1.1 403", R"({"error":"bad_origin"})"},
      {"two tokens", "GET /api/status HTTP/1.1\r\n" + host + token + token, "HTTP/1.1 401",
       R"({"error":"bad_token"})"},
      {"token above 0x7E",
       "GET /api/status HTTP/1.1\r\n" + host + "x-velmora-token: " + ui_.token() + "\x80\r\n",
       "HTTP/1.1 401", R"({"error":"bad_token"})"},
      {"no Host at all", "GET /api/status HTTP/1.0\r\n" + token, "HTTP/1.0 403",
       R"({"error":"bad_host"})"},
      {"absolute form", "GET http://" + ui_.host() + "/api/status HTTP/1.1\r\n" + host + token,
       "HTTP/1.1 400", ""},
      {"absolute form of a page", "GET http://" + ui_.host() + "/ HTTP/1.1\r\n" + host,
       "HTTP/1.1 400", ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + token, "HTTP/1.1 400", ""},
      {"authority form", "CONNECT " + ui_.host() + " HTTP/1.1\r\n" + host + token, "HTTP/1.1 400",
       ""},
      {"not HTTP", "HELLO\r\n", "HTTP/1.1 400", ""},
      {"header too long",
       "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'a') + "\r\n", "HTTP/1.1 431",
       ""},
  };
  for (const auto& c : cases) {
    // Returns at the first whole reply, at the close of the connection or after five seconds, so a
    // server that never answers shows up as an empty reply.
    auto reply = ui_.raw(request(c.bytes));
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.what << ":\n" << reply;
    if (!c.body.empty()) {
      EXPECT_TRUE(reply.ends_with(c.body)) << c.what << ":\n" << reply;
    }
  }
}

TEST(AllowedValues, FollowTheBoundPort) {
  EXPECT_EQ(allowed_hosts(8123), (std::array<std::string, 2>{"127.0.0.1:8123", "localhost:8123"}));
  EXPECT_EQ(allowed_origins(8123),
            (std::array<std::string, 2>{"http://127.0.0.1:8123", "http://localhost:8123"}));
  // A tab is text; the guard then compares it byte for byte.
  EXPECT_TRUE(api_guard({{"127.0.0.1:1"}, {}, {"t"}}, 1, "t") == std::nullopt);
  // Called directly because HTTP drops blanks at the end of a header value, so a trailing tab
  // would not reach the guard over the wire.
  EXPECT_EQ(api_guard({{"127.0.0.1:1\t"}, {}, {"t"}}, 1, "t")->body, R"({"error":"bad_host"})");
}

}  // namespace
}  // namespace velmora::api
