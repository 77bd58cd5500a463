// Awaited requests against real listeners on 127.0.0.1: one that accepts and never answers, and
// one that answers every request at once.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent/http/client.hpp"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listener on a free port of its own, served on a thread of its own. `answer` false: every
// connection is accepted and kept, and nothing is ever read or written.
class Listener {
 public:
  explicit Listener(bool answer)
      : answer_(answer), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      if (answer_) {
        auto buf = std::make_shared<asio::streambuf>();
        asio::async_read_until(
            *sock, *buf, "\r\n\r\n", [sock, buf](boost::system::error_code e, std::size_t) {
              if (e) return;
              static const std::string reply =
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
              asio::async_write(*sock, asio::buffer(reply),
                                [sock](boost::system::error_code, std::size_t) {});
            });
      } else {
        held_.push_back(sock);
      }
      accept();
    });
  }

  bool answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

std::shared_ptr<Client> client() {
  auto c = Client::create({});
  EXPECT_TRUE(c);
  return *c;
}

TEST(AwaitedRequest, ReadsTheAnswer) {
  Listener server(true);
  runtime::Runtime rt(1, 1);
  auto c = client();
  std::string body;
  long status = 0;
  auto done = asio::co_spawn(
      rt.executor(),
      [&]() -> runtime::Task<Status> {
        ResponseHandlers h;
        h.on_head = [&](const ResponseHead& head) {
          status = head.status;
          return true;
        };
        h.on_body = [&](std::span<const std::uint8_t> piece) {
          body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return true;
        };
        auto op = c->fetch(server.url(), std::move(h));
        co_return co_await std::move(op);
      },
      asio::use_future);
  auto sent = done.get();
  ASSERT_TRUE(sent) << sent.error().full();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok");
}

// Requests that hang hold no thread: with one io thread and one blocking thread, another request
// is answered while 16 hang, and the hanging ones end when they are cancelled.
TEST(AwaitedRequest, HangingRequestsHoldNoThread) {
  Listener silent(false);
  Listener answering(true);
  runtime::Runtime rt(1, 1);
  auto c = client();
  constexpr std::size_t kHanging = 16;
  std::atomic<bool> cancel{false};
  std::atomic<std::size_t> ended{0};
  std::vector<std::future<Status>> hanging;
  for (std::size_t i = 0; i < kHanging; ++i)
    hanging.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> runtime::Task<Status> {
          ResponseHandlers h;
          h.cancelled = [&] { return cancel.load(); };
          auto op = c->fetch(silent.url(), std::move(h));
          auto r = co_await std::move(op);
          ++ended;
          co_return r;
        },
        asio::use_future));
  // Every hanging request is connected and waiting for its answer.
  for (int i = 0; i < 10000 && silent.accepted() < kHanging; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(silent.accepted(), kHanging);

  auto other = asio::co_spawn(
      rt.executor(),
      [&]() -> runtime::Task<Status> {
        auto op = c->fetch(answering.url(), {});
        co_return co_await std::move(op);
      },
      asio::use_future);
  auto answered = other.get();
  EXPECT_TRUE(answered) << answered.error().full();
  // The hanging requests were still waiting when the other one had its answer.
  EXPECT_EQ(ended.load(), 0u);
  // The blocking pool is free as well.
  auto pooled = asio::co_spawn(
      rt.executor(), runtime::run_blocking(rt.blocking_pool(), [] { return 7; }), asio::use_future);
  EXPECT_EQ(pooled.get().value_or(0), 7);

  cancel = true;
  for (auto& h : hanging) {
    auto r = h.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "stopped");
  }
}

TEST(AwaitedRequest, RulesOfTheClientHold) {
  Listener answering(true);
  runtime::Runtime rt(1, 1);
  auto c = client();
  auto run = [&](Request r) {
    return asio::co_spawn(
               rt.executor(),
               [&, r = std::move(r)]() mutable -> runtime::Task<Status> {
                 auto op = c->request(std::move(r), {});
                 co_return co_await std::move(op);
               },
               asio::use_future)
        .get();
  };
  Request plain;
  plain.url = answering.url();
  plain.https_only = true;
  EXPECT_FALSE(run(plain));  // plain http refused
  Request put;
  put.method = "PUT";
  put.url = answering.url();
  auto refused = run(put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "unsupported HTTP method PUT");
  Request nowhere;
  nowhere.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(run(nowhere));
}

// A proxy from the environment, a listener here that never answers, serves remote hosts only:
// no request to a loopback host reaches it, one to a remote https host goes to it.
TEST(AwaitedRequest, NoProxyForALoopbackHost) {
  Listener answering(true);
  Listener proxy(false);
  const std::string proxy_url = "http://127.0.0.1:" + proxy.url().substr(17);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  runtime::Runtime rt(1, 1);
  auto c = client();
  auto run = [&](Request r, ResponseHandlers h) {
    return asio::co_spawn(
               rt.executor(),
               [&, r = std::move(r), h = std::move(h)]() mutable -> runtime::Task<Status> {
                 auto op = c->request(std::move(r), std::move(h));
                 co_return co_await std::move(op);
               },
               asio::use_future)
        .get();
  };
  const std::string port = answering.url().substr(17);
  for (std::string host : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost"}) {
    Request r;
    r.url = "http://" + host + ":" + port;
    auto sent = run(r, {});
    if (host != "127.1.2.3") {
      EXPECT_TRUE(sent) << host << ": " << sent.error().full();
    }
    EXPECT_EQ(proxy.accepted(), 0u) << host;
  }
  Request remote;
  remote.url = "https://remote.example/";
  ResponseHandlers h;
  h.cancelled = [&] { return proxy.accepted() > 0; };
  EXPECT_FALSE(run(remote, std::move(h)));
  EXPECT_EQ(proxy.accepted(), 1u);
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace velmora::http
