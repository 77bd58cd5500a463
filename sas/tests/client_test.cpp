/*
 * Tests the client side of the socket protocol: reply parsing, error words, and whole requests
 * against a real Unix socket. ReplyServer plays the service and answers only when serve() is
 * called, so a test can also leave a client waiting in the backlog. The socket tests get their own
 * temporary folder from the fixture and shorten the client's timeouts to provoke busy and silent
 * servers quickly.
 */
#include "sas/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "platform/os.hpp"
#include "sas/tests/fixture.hpp"

namespace velmora::sas {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Trailing CR and LF in any mix are dropped and may be missing altogether. What remains has to
// match exactly, including case and single spaces; anything else, even an empty reply, reads as
// Failed.
TEST(SasReply, Parsing) {
  using C = SasReplyCode;
  struct Case {
    std::string bytes;
    std::optional<C> code;  // none: ok
  };
  const Case cases[] = {
      {"ok\n", std::nullopt},
      {"ok\r\n", std::nullopt},
      {"ok", std::nullopt},
      {"ok\n\r\n\r", std::nullopt},
      {"OK\n", C::Failed},
      {"ok \n", C::Failed},
      {"err bad_request\n", C::BadRequest},
      {"err not_console_session\n", C::NotConsoleSession},
      {"err rate_limited", C::RateLimited},
      {"err failed\n", C::Failed},
      {"err  rate_limited\n", C::Failed},
      {" err rate_limited\n", C::Failed},
      {"err Rate_limited\n", C::Failed},
      {"err other\n", C::Failed},
      {"", C::Failed},
      {"\r\n", C::Failed},
      {"ok\xff\n", C::Failed},
  };
  for (const auto& c : cases) {
    auto r = parse_sas_reply(c.bytes);
    // For an expected error, an unexpected success becomes an empty optional, so it shows up as a
    // mismatch and r.error() is not read on a success.
    if (!c.code)
      EXPECT_TRUE(r) << c.bytes;
    else
      EXPECT_EQ(r ? std::optional<C>() : std::optional<C>(r.error()), c.code) << c.bytes;
  }
}

TEST(SasReply, ErrorWords) {
  EXPECT_EQ(SasError::unavailable().word(), "service_unavailable");
  EXPECT_EQ(SasError::refused(SasReplyCode::RateLimited).word(), "rate_limited");
  EXPECT_EQ(SasError::refused(SasReplyCode::Failed).word(), "failed");
  EXPECT_EQ(SasError::failed("pipe busy").word(), "failed");
  // The kind decides the word here: the code is Failed, yet the word is "unsupported".
  EXPECT_EQ((SasError{SasError::Kind::Unsupported, SasReplyCode::Failed, {}}.word()),
            "unsupported");
}

// A one-connection-at-a-time server on a Unix socket that answers each request as told.
class ReplyServer {
 public:
  // Listening starts in the constructor, so a client can connect before serve() is called; the
  // kernel holds it in the backlog.
  ReplyServer(std::filesystem::path path, int backlog = 8) : path_(std::move(path)) {
    fd_ = platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), backlog), 0);
  }
  int fd() const { return fd_.get(); }

  // Accepts one client, reads its request, then sends the pieces with `gap` between them.
  std::string serve(std::vector<std::string> pieces, std::chrono::milliseconds gap = 0ms) {
    platform::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[64];
    // One read is enough for the short request these tests expect.
    ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    for (const auto& p : pieces) {
      std::this_thread::sleep_for(gap);
      platform::write_all(c.get(), p);
    }
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::filesystem::path path_;
  platform::Fd fd_;
};

class SasClient : public ::testing::Test {
 protected:
  TempDir dir_;
  SasClientOptions options_{.socket = dir_.path() / "sas.sock"};
};

TEST_F(SasClient, ReadsRepliesAsTheyCome) {
  struct Case {
    std::vector<std::string> pieces;
    std::string word;  // empty: success
  };
  const Case cases[] = {
      {{"ok\n"}, ""},
      {{"o", "k", "\r\n"}, ""},
      {{"err rate_limited"}, "rate_limited"},  // closed without the final LF
      {{"err not_console_session\n"}, "not_console_session"},
      {{std::string(80, 'x')}, "failed"},
      {{}, "failed"},  // closed without a reply
  };
  ReplyServer server(options_.socket);
  for (const auto& c : cases) {
    std::string request;
    // The 20 ms gaps make the pieces arrive separately, so "o", "k" and "\r\n" have to be joined
    // by the client.
    std::thread t([&] { request = server.serve(c.pieces, 20ms); });
    auto r = sas_request(options_);
    // The join comes before request is read, as the server thread writes it.
    t.join();
    EXPECT_EQ(request, "velmora-sas/1 send\n");
    EXPECT_EQ(r ? std::string() : std::string(r.error().word()), c.word);
    if (!r && !c.word.empty()) {
      // Garbage and a close without a reply count as Refused too, not as a missing service.
      EXPECT_EQ(r.error().kind, SasError::Kind::Refused);
    }
  }
}

TEST_F(SasClient, NoServiceIsUnavailableAtOnce) {
  auto r = sas_request(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SasError::Kind::ServiceUnavailable);
  // A socket file left by a server that is gone.
  { ReplyServer gone(options_.socket); }
  // ReplyServer closes its socket but leaves the file, so this connect is refused, while the first
  // one found no file at all. Both have to give the same kind.
  r = sas_request(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SasError::Kind::ServiceUnavailable);
}

TEST_F(SasClient, FullBacklogIsBusyAfterTheRetries) {
  // Even with a backlog of 0, Linux queues a connection before it reports the queue as full. The
  // loop therefore connects until the first failure, and queued keeps those sockets open so that
  // their places stay taken.
  ReplyServer server(options_.socket, 0);
  std::vector<platform::Fd> queued;
  // Fill the backlog with connections nobody accepts.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, options_.socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.emplace_back(fd);
  }
  options_.attempts = 5;
  options_.busy_retry = 20ms;
  auto start = std::chrono::steady_clock::now();
  auto r = sas_request(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "pipe busy");
  // Five attempts with 20 ms each add up to the 100 ms expected here, so the client has to wait
  // after the last attempt as well.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(SasClient, SilentServiceTimesOut) {
  ReplyServer server(options_.socket);
  // Accepted by the kernel, never answered.
  options_.io_timeout = 200ms;
  // The connection and the short request both succeed without an accept, so the time runs out in
  // the read.
  auto r = sas_request(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SasError::Kind::Failed);
  EXPECT_EQ(r.error().text, "read: timed out");
}

TEST_F(SasClient, AskGivesUpAfterItsDeadline) {
  ReplyServer server(options_.socket);
  // The overall deadline is shorter than the 2 s read timeout. Returning within 1.5 s shows that
  // the caller did not wait for the blocked read on the pool.
  options_.answer_within = 300ms;
  options_.io_timeout = 2s;
  runtime::Runtime rt;
  auto start = std::chrono::steady_clock::now();
  auto r = testing::run_task(rt, ask_for_sas(rt.blocking_pool(), options_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // The abandoned exchange is still first in the queue.
  std::thread t([&] {
    // The first call takes the abandoned connection and closes it unanswered, so that "ok" goes to
    // the second request.
    server.serve({});
    server.serve({"ok\n"});
  });
  options_.answer_within = 5s;
  auto ok = testing::run_task(rt, ask_for_sas(rt.blocking_pool(), options_));
  t.join();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace velmora::sas
