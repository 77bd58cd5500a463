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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent/http/client.hpp"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listener on a free port of its own, served on a thread of its own. Silent: every connection
// is accepted and kept, and nothing is ever read or written; Close: one answer ("ok") and the
// connection is closed; KeepAlive: every request on a connection is answered with `body`.
enum class Mode { Silent, Close, KeepAlive };

class Listener {
 public:
  explicit Listener(Mode mode, std::string body = "ok")
      : mode_(mode),
        body_(std::move(body)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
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
      if (mode_ == Mode::KeepAlive) {
        serve(sock, std::make_shared<asio::streambuf>());
      } else if (mode_ == Mode::Close) {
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

  void serve(std::shared_ptr<tcp::socket> sock, std::shared_ptr<asio::streambuf> buf) {
    asio::async_read_until(
        *sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code e, std::size_t n) {
          if (e) return;
          buf->consume(n);
          auto reply = std::make_shared<std::string>(
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
              body_);
          asio::async_write(*sock, asio::buffer(*reply),
                            [this, sock, buf, reply](boost::system::error_code e, std::size_t) {
                              if (!e) serve(sock, buf);
                            });
        });
  }

  Mode mode_;
  std::string body_;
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
  Listener server(Mode::Close);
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
  Listener silent(Mode::Silent);
  Listener answering(Mode::Close);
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
  Listener answering(Mode::Close);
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
  Listener answering(Mode::Close);
  Listener proxy(Mode::Silent);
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

// Runs `make()` (a task of Status) on the runtime to its end.
template <class F>
Status run_task(runtime::Runtime& rt, F make) {
  return asio::co_spawn(rt.executor(), std::move(make), asio::use_future).get();
}

// One client's requests share connections: five requests in a row take one.
TEST(AwaitedRequest, ConnectionsAreReused) {
  Listener server(Mode::KeepAlive);
  runtime::Runtime rt(2, 1);
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto sent = run_task(rt, [&]() -> runtime::Task<Status> {
      auto op = c->fetch(server.url(), {});
      co_return co_await std::move(op);
    });
    ASSERT_TRUE(sent) << sent.error().full();
  }
  EXPECT_EQ(server.accepted(), 1u);
}

// A cancelled await ends the request at once, and the handlers are not called after that.
TEST(AwaitedRequest, ACancelledAwaitEndsTheRequest) {
  Listener silent(Mode::Silent);
  runtime::Runtime rt(1, 1);
  auto c = client();
  asio::cancellation_signal cancel;
  auto heads = std::make_shared<std::atomic<int>>(0);
  auto done = asio::co_spawn(
      rt.executor(),
      [&c, &silent, heads]() -> runtime::Task<Status> {
        ResponseHandlers h;
        h.on_head = [heads](const ResponseHead&) { return ++*heads > 0; };
        auto op = c->fetch(silent.url(), std::move(h));
        co_return co_await std::move(op);
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  for (int i = 0; i < 10000 && silent.accepted() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(silent.accepted(), 1u);
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "cancelled");
  EXPECT_EQ(heads->load(), 0);
}

// A consumer slower than the network pauses the body and takes it whole once it has room: room
// that comes later, and room that is there at once (its writer caught up before the pause was
// taken: the transfer is resumed only once curl has taken the pause, or it would stay paused).
TEST(AwaitedRequest, APacedBodyWaitsForRoom) {
  struct Case {
    const char* name;
    bool room_at_once;
  };
  for (const Case c : {Case{"room after a while", false}, Case{"room at once", true}}) {
    SCOPED_TRACE(c.name);
    const std::string body(1 << 20, 'x');
    Listener server(Mode::KeepAlive, body);
    runtime::Runtime rt(1, 1);
    auto client_ = client();
    std::string got;
    int pauses = 0;
    bool full = true;
    auto sent = run_task(rt, [&]() -> runtime::Task<Status> {
      ResponseHandlers h;
      h.on_body = [&](std::span<const std::uint8_t> piece) {
        got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        full = c.room_at_once || got.size() % 3 == 0;  // every piece, or now and then
        return true;
      };
      h.full = [&] { return full; };
      h.room = [&]() -> runtime::Task<void> {
        ++pauses;
        if (!c.room_at_once) {
          runtime::asio::steady_timer t(co_await asio::this_coro::executor,
                                        std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        full = false;
      };
      Request r;
      r.url = server.url();
      r.total_timeout = std::chrono::seconds(20);
      auto op = client_->request(std::move(r), std::move(h));
      co_return co_await std::move(op);
    });
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(got, body);
    EXPECT_GE(pauses, 1);
  }
}

}  // namespace

extern "C" int slow_lookups_started();

namespace {

// A request whose name lookup outlasts its connect limit ends at that limit and leaves the io
// thread free: the lookup's thread is left behind, not waited for.
TEST(AwaitedRequest, ASlowNameLookupHoldsNoThread) {
  Listener answering(Mode::Close);
  runtime::Runtime rt(1, 1);
  ClientOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  auto made = Client::create(options);
  ASSERT_TRUE(made);
  auto c = *made;
  const auto start = std::chrono::steady_clock::now();
  auto slow = asio::co_spawn(
      rt.executor(),
      [&]() -> runtime::Task<Status> {
        auto op = c->fetch("http://lookup.slow.test:9/", {});
        co_return co_await std::move(op);
      },
      asio::use_future);
  for (int i = 0; i < 10000 && slow_lookups_started() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(slow_lookups_started(), 1);
  auto fetch_answering = [&] {
    return run_task(rt, [&]() -> runtime::Task<Status> {
      auto op = c->fetch(answering.url(), {});
      co_return co_await std::move(op);
    });
  };
  auto meanwhile = fetch_answering();
  EXPECT_TRUE(meanwhile) << meanwhile.error().full();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(slow.get());
  auto after = fetch_answering();
  EXPECT_TRUE(after) << after.error().full();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora::http
