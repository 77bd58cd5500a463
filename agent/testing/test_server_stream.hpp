// The WebSocket side of one test server connection, for any stream type.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "agent/testing/test_server_impl.hpp"

namespace velmora::agent_testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Upgrade = TestSignalServer::Upgrade;

inline asio::awaitable<void> hold(TestSignalServer::Impl& server) {
  asio::steady_timer forever(server.io, std::chrono::hours(24));
  auto op = forever.async_wait(kAwait);
  co_await std::move(op);
}

template <class Ws>
asio::awaitable<void> write_loop(Ws& ws, runtime::Receiver<ServerOut> rx) {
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
asio::awaitable<void> read_loop(TestSignalServer::Impl& server, Ws& ws,
                                runtime::Sender<ServerOut>& tx) {
  for (;;) {
    beast::flat_buffer buf;
    auto op = ws.async_read(buf, kAwait);
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return;
    if (!ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buf.data());
    TestSignalServer::Registration reg;
    // The registration is taken first: a test that sees the text may change it.
    {
      std::lock_guard lock(server.m);
      reg = server.registration;
    }
    server.received.push(text);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    const bool is_register = parsed.is_object() && parsed.value("type", "") == "register";
    if (!is_register) continue;
    std::vector<std::string> texts = reg.before;
    if (reg.answer) texts.push_back(*reg.answer);
    texts.insert(texts.end(), reg.after.begin(), reg.after.end());
    for (auto& t : texts) {
      auto send = tx.send(ServerOut{t});
      co_await std::move(send);
    }
  }
}

template <class Stream>
asio::awaitable<void> serve_stream(TestSignalServer::Impl& server, Stream& stream, Upgrade mode) {
  using namespace asio::experimental::awaitable_operators;
  if (mode == Upgrade::NeverAnswer) co_return co_await hold(server);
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
  if (mode == Upgrade::SilentAfter) co_return co_await hold(server);

  runtime::Channel<ServerOut> out(64);
  {
    std::lock_guard lock(server.m);
    server.open.push_back(out.sender);
  }
  auto tx = out.sender;
  out.sender = {};
  auto both = read_loop(server, ws, tx) || write_loop(ws, std::move(out.receiver));
  co_await std::move(both);
  tx = {};
  std::lock_guard lock(server.m);
  server.open.remove_if([](const runtime::Sender<ServerOut>& s) { return s.is_closed(); });
}

}  // namespace velmora::agent_testing::detail
