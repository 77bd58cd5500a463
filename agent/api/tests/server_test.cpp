// What a local client can do to the listener: bodies left unread, slow clients, many
// connections.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace velmora::api {
namespace {

using testing::FixtureOptions;
using testing::HostUiFixture;
namespace net = boost::asio;
using net::ip::tcp;

// Stepping one character past each hit makes the next search start after it, so the loop ends once
// find returns npos. The count covers the whole text, bodies included.
std::size_t count_replies(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

// Each case sends one connection a request whose body the route does not use, then a real status
// request. The body carries a valid host and token, so a listener that parsed leftover bytes as a
// request would send a third reply and set the collapsed flag.
TEST(Server, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  HostUiFixture ui;
  const std::string host = "Host: " + ui.host() + "\r\n";
  const std::string token = "x-velmora-token: " + ui.token() + "\r\n";
  // The body is itself a request; only the two real requests may be answered.
  const std::string smuggled = "POST /api/notice/collapsed HTTP/1.1\r\n" + host + token +
                               "Content-Type: application/json\r\nContent-Length: 18\r\n\r\n"
                               "{\"collapsed\":true}";
  // Asking for the connection to close after this reply gives the read of all replies an end.
  const std::string last =
      "GET /api/status HTTP/1.1\r\n" + host + token + "Connection: close\r\n\r\n";
  // The head must end in a line break and leave out the blank line, because the length header and
  // the end of the headers are added here.
  auto with_body = [&](const std::string& head) {
    return head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
           last;
  };
  // The cases end the first request at different points: without a token it gets 401, with a token
  // but the wrong media type 415, and a plain page succeeds with 200. The chunked case frames the
  // same bytes behind a hexadecimal size and a closing zero chunk.
  struct Case {
    std::string what;
    std::string bytes;
    std::string first;
  } cases[] = {
      {"guard refusal", with_body("POST /api/code/pin HTTP/1.1\r\n" + host), "HTTP/1.1 401"},
      {"media type refusal",
       with_body("POST /api/code/pin HTTP/1.1\r\n" + host + token + "Content-Type: text/plain\r\n"),
       "HTTP/1.1 415"},
      {"method refusal", with_body("PUT /api/status HTTP/1.1\r\n" + host + token), "HTTP/1.1 405"},
      {"route without a body",
       with_body("POST /api/mobile/input-settings HTTP/1.1\r\n" + host + token), "HTTP/1.1 404"},
      {"page", with_body("GET /notice.html HTTP/1.1\r\n" + host), "HTTP/1.1 200"},
      {"chunked",
       "POST /api/code/pin HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", smuggled.size()) + smuggled + "\r\n0\r\n\r\n" + last,
       "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    auto reply = ui.raw_all(c.bytes);
    EXPECT_TRUE(reply.starts_with(c.first)) << c.what << "\n" << reply;
    // Three replies would mean the body was answered as a request; one would mean the real second
    // request was lost.
    EXPECT_EQ(count_replies(reply), 2u) << c.what << "\n" << reply;
    // This field comes from the status reply, so it also shows that the second answer belongs to
    // the last request.
    EXPECT_NE(reply.find("\"notice_collapsed\":false"), std::string::npos) << c.what;
  }
  EXPECT_FALSE(ui.state().notice_collapsed());

  // Announced over the limit: refused at once, and the connection ends after the reply.
  auto big = ui.raw_all("POST /api/notice/collapsed HTTP/1.1\r\n" + host + token +
                        "Content-Type: application/json\r\nContent-Length: 99999999\r\n\r\n" +
                        smuggled + last);
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big;
  // Here even the valid request after the body gets no answer, since the unread bytes are not
  // skipped to reach it.
  EXPECT_EQ(count_replies(big), 1u) << big;
  EXPECT_FALSE(ui.state().notice_collapsed());
}

TEST(Server, SlowClientsAreCutOff) {
  FixtureOptions o;
  // Both limits are far below the 10 s the reads below allow, so a connection that is not cut off
  // shows up as a failure.
  o.limits.header_timeout = std::chrono::milliseconds(300);
  o.limits.body_timeout = std::chrono::milliseconds(300);
  HostUiFixture ui(std::move(o));
  net::io_context io;
  auto open = [&] {
    tcp::socket s(io);
    s.connect({net::ip::address_v4::loopback(), ui.port()});
    return s;
  };
  // An idle connection, a header that never ends, a body that never comes: each is closed.
  {
    auto s = open();
    EXPECT_EQ(HostUiFixture::read_until_closed(s, std::chrono::seconds(10)), "");
  }
  {
    auto s = open();
    // No blank line follows, so the header stays incomplete and the header limit applies.
    net::write(s, net::buffer(std::string("GET /api/status HTTP/1.1\r\nHost: x")));
    EXPECT_EQ(HostUiFixture::read_until_closed(s, std::chrono::seconds(10)), "");
  }
  // The header is complete and announces 30 bytes, but only the opening brace follows, leaving 29
  // missing.
  const std::string part = "POST /api/notice/collapsed HTTP/1.1\r\nHost: " + ui.host() +
                           "\r\nx-velmora-token: " + ui.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 30\r\n\r\n{";
  {
    auto s = open();
    net::write(s, net::buffer(part));
    // A body that times out gets no reply at all, unlike the body that ends early below.
    EXPECT_EQ(HostUiFixture::read_until_closed(s, std::chrono::seconds(10)), "");
  }
  // A body that ends early is answered before the connection closes.
  {
    auto s = open();
    net::write(s, net::buffer(part));
    // Only the sending side closes: the listener sees the end of the body while the client can
    // still read the answer.
    s.shutdown(tcp::socket::shutdown_send);
    auto reply = HostUiFixture::read_until_closed(s, std::chrono::seconds(10));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_TRUE(reply.ends_with("Failed to buffer the request body: partial message")) << reply;
  }
  EXPECT_FALSE(ui.state().notice_collapsed());
  // The listener still serves.
  EXPECT_EQ(ui.curl("GET", "/api/status").status, 200);
}

TEST(Server, IdleConnectionsCannotHoldTheListener) {
  FixtureOptions o;
  o.limits.max_connections = 4;
  HostUiFixture ui(std::move(o));
  net::io_context io;
  // Keeping the sockets here holds them open on the client side, so a closed one was closed by the
  // listener.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back(io);
    idle.back().connect({net::ip::address_v4::loopback(), ui.port()});
    // The pause spaces the connections out, so the front of the vector is clearly the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The owner's page still gets in; the oldest idle connections made room.
  EXPECT_EQ(ui.curl("GET", "/api/status").status, 200);
  // An empty read means the connection was closed without any reply being written.
  EXPECT_EQ(HostUiFixture::read_until_closed(idle.front(), std::chrono::seconds(10)), "");
  // A connection that is still open answers.
  auto& newest = idle.back();
  // With room for 4, the eight idle connections and the status request push out the oldest first,
  // so the last of the eight should still be open.
  net::write(newest, net::buffer("GET /notice.html HTTP/1.1\r\nHost: " + ui.host() +
                                 "\r\nConnection: close\r\n\r\n"));
  auto reply = HostUiFixture::read_until_closed(newest, std::chrono::seconds(10));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

}  // namespace
}  // namespace velmora::api
