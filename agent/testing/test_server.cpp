#include "agent/testing/test_server.hpp"

#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "platform/testing/event_log.hpp"
#include "runtime/channel.hpp"

namespace velmora::agent_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Out {
  std::string text;
  bool close = false;
};

struct TestSignalServer::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // The texts received and where each accepted connection came from.
  mutable velmora::testing::EventLog<std::string> received;
  mutable velmora::testing::EventLog<tcp::endpoint> accepted;
  mutable std::mutex m;
  Upgrade upgrade = Upgrade::Accept;
  Registration registration;
  std::list<runtime::Sender<Out>> open;  // newest last

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto op = acceptor.async_accept(kAwait);
      auto [ec, sock] = co_await std::move(op);
      if (ec) co_return;
      boost::system::error_code unknown;
      accepted.push(sock.remote_endpoint(unknown));
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    Upgrade mode;
    {
      std::lock_guard lock(m);
      mode = upgrade;
    }
    if (ssl) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *ssl);
      auto op = stream.async_handshake(asio::ssl::stream_base::server, kAwait);
      auto [ec] = co_await std::move(op);
      if (ec) co_return;
      co_await serve_stream(stream, mode);
    } else {
      beast::tcp_stream stream(std::move(sock));
      co_await serve_stream(stream, mode);
    }
  }

  template <class Stream>
  asio::awaitable<void> hold(Stream&) {
    asio::steady_timer forever(io, std::chrono::hours(24));
    auto op = forever.async_wait(kAwait);
    co_await std::move(op);
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream, Upgrade mode) {
    if (mode == Upgrade::NeverAnswer) {
      auto wait = hold(stream);
      co_return co_await std::move(wait);
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto rop = http::async_read(stream, buf, req, kAwait);
    auto [rec, rn] = co_await std::move(rop);
    if (rec) co_return;
    if (mode == Upgrade::Refuse404 || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.body() = "not found";
      res.prepare_payload();
      auto wop = http::async_write(stream, res, kAwait);
      co_await std::move(wop);
      co_return;
    }
    websocket::stream<Stream&> ws(stream);
    auto aop = ws.async_accept(req, kAwait);
    auto [aec] = co_await std::move(aop);
    if (aec) co_return;
    if (mode == Upgrade::CloseAfter) {
      auto cop = ws.async_close(websocket::close_code::normal, kAwait);
      co_await std::move(cop);
      co_return;
    }
    if (mode == Upgrade::SilentAfter) {
      auto wait = hold(stream);
      co_return co_await std::move(wait);
    }

    runtime::Channel<Out> out(64);
    {
      std::lock_guard lock(m);
      open.push_back(out.sender);
    }
    auto tx = out.sender;
    out.sender = {};
    auto both = read_loop(ws, tx) || write_loop(ws, std::move(out.receiver));
    co_await std::move(both);
    tx = {};
    std::lock_guard lock(m);
    open.remove_if([](const runtime::Sender<Out>& s) { return s.is_closed(); });
  }

  template <class Ws>
  asio::awaitable<void> write_loop(Ws& ws, runtime::Receiver<Out> rx) {
    for (;;) {
      auto msg = co_await rx.recv();
      if (!msg) break;
      if (msg->close) {
        auto op = ws.async_close(websocket::close_code::normal, kAwait);
        co_await std::move(op);
        break;
      }
      ws.text(true);
      auto op = ws.async_write(asio::buffer(msg->text), kAwait);
      auto [ec, n] = co_await std::move(op);
      if (ec) break;
    }
  }

  template <class Ws>
  asio::awaitable<void> read_loop(Ws& ws, runtime::Sender<Out>& tx) {
    for (;;) {
      beast::flat_buffer buf;
      auto op = ws.async_read(buf, kAwait);
      auto [ec, n] = co_await std::move(op);
      if (ec) co_return;
      if (!ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buf.data());
      Registration reg;
      bool is_register = false;
      // The registration is taken first: a test that sees the text may change it.
      {
        std::lock_guard lock(m);
        reg = registration;
      }
      received.push(text);
      auto parsed = nlohmann::json::parse(text, nullptr, false);
      is_register = parsed.is_object() && parsed.value("type", "") == "register";
      if (!is_register) continue;
      std::vector<std::string> texts = reg.before;
      if (reg.answer) texts.push_back(*reg.answer);
      texts.insert(texts.end(), reg.after.begin(), reg.after.end());
      for (auto& t : texts) {
        auto op = tx.send(Out{t});
        co_await std::move(op);
      }
    }
  }
};

TestSignalServer::TestSignalServer(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(options.tls->server_cert_pem));
    impl_->ssl->use_private_key(asio::buffer(options.tls->server_key_pem), asio::ssl::context::pem);
  }
  impl_->upgrade = options.upgrade;
  impl_->registration = std::move(options.registration);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestSignalServer::~TestSignalServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string TestSignalServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->ssl ? "wss" : "ws", port_, path);
}

void TestSignalServer::set_upgrade(Upgrade u) {
  std::lock_guard lock(impl_->m);
  impl_->upgrade = u;
}

void TestSignalServer::set_registration(Registration r) {
  std::lock_guard lock(impl_->m);
  impl_->registration = std::move(r);
}

bool TestSignalServer::push(std::string text) {
  std::lock_guard lock(impl_->m);
  for (auto it = impl_->open.rbegin(); it != impl_->open.rend(); ++it)
    if (it->try_send(Out{text})) return true;
  return false;
}

void TestSignalServer::close_connections() {
  std::lock_guard lock(impl_->m);
  for (auto& s : impl_->open)
    (void)s.try_send(Out{"", true});
}

std::vector<std::string> TestSignalServer::received() const {
  return impl_->received.snapshot();
}

std::vector<std::string> TestSignalServer::wait_received(std::size_t n) const {
  impl_->received.wait_for_count(n, std::chrono::seconds(10));
  return impl_->received.snapshot();
}

std::size_t TestSignalServer::connections() const {
  return impl_->accepted.size();
}

bool TestSignalServer::wait_connections(std::size_t n) const {
  return impl_->accepted.wait_for_count(n, std::chrono::seconds(10));
}

std::string TestSignalServer::registered(std::string_view key) {
  return nlohmann::json{{"type", "registered"}, {"server_public_key", key}}.dump();
}

std::string TestSignalServer::error(std::string_view reason) {
  return nlohmann::json{{"type", "error"}, {"reason", reason}}.dump();
}

}  // namespace velmora::agent_testing
