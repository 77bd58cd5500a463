#include "agent/host_ui/host_ui.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "agent/state/agent_state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::runtime {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::uint16_t kRandomPortBase = 20000;
constexpr std::uint16_t kRandomPortSpan = 12000;
constexpr int kRandomPortAttempts = 20;

std::expected<tcp::acceptor, boost::system::error_code> bind_loopback(Executor ex,
                                                                      std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

Result<tcp::acceptor> bind_fatal(Executor ex, std::uint16_t port) {
  auto a = bind_loopback(std::move(ex), port);
  if (!a) return std::unexpected(Error(a.error().message()).context("bind host UI port"));
  return std::move(*a);
}

std::optional<tcp::acceptor> bind_random_port(Executor ex) {
  for (int i = 0; i < kRandomPortAttempts; ++i) {
    std::array<std::uint8_t, 2> r{};
    if (!platform::fill_random(r)) continue;
    auto value = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
    auto port = static_cast<std::uint16_t>(kRandomPortBase + value % kRandomPortSpan);
    if (auto a = bind_loopback(ex, port)) return std::move(*a);
  }
  return std::nullopt;
}

// Until the local API's router is installed, every request is answered 404.
Task<void> serve_connection(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    http::response<http::string_body> res(http::status::not_found, req.version());
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":"not_found"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

Result<std::string> random_hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto s = platform::fill_random(bytes); !s) return std::unexpected(s.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::uint16_t> read_saved_ui_port(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  std::string_view t(text);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!t.empty() && space(t.front()))
    t.remove_prefix(1);
  while (!t.empty() && space(t.back()))
    t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t.front()))) return std::nullopt;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || p != t.data() + t.size() || port == 0) return std::nullopt;
  return port;
}

Task<void> serve_host_ui(tcp::acceptor listener, ApiState api) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log::error("agent::api", "host UI server stopped: {}", ec.message());
      co_return;
    }
    spawn_detached(
        ex,
        [stream = beast::tcp_stream(std::move(socket)), keep = api]() mutable -> Task<void> {
          co_await serve_connection(std::move(stream));
        },
        "host UI connection");
  }
}

Result<HostUi> start_host_ui(Executor ex, const HostUiLaunch& launch, std::string ui_token,
                             std::shared_ptr<state::AgentState> state, OpenViewerHook open_viewer) {
  std::optional<tcp::acceptor> listener;
  if (launch.ui_port != 0 || !launch.ui_port_file) {
    auto a = bind_fatal(ex, launch.ui_port);
    if (!a) return std::unexpected(a.error());
    listener = std::move(*a);
  } else if (auto saved = read_saved_ui_port(*launch.ui_port_file)) {
    auto a = bind_loopback(ex, *saved);
    if (a) {
      listener = std::move(*a);
    } else {
      log::warn("agent::api",
                "host UI port {} is in use ({}); this launch uses another port, so the pages' "
                "saved settings are not seen until it is free",
                *saved, a.error().message());
      auto b = bind_fatal(ex, 0);
      if (!b) return std::unexpected(b.error());
      listener = std::move(*b);
    }
  } else {
    listener = bind_random_port(ex);
    if (!listener) {
      auto b = bind_fatal(ex, 0);
      if (!b) return std::unexpected(b.error());
      listener = std::move(*b);
    }
    boost::system::error_code ec;
    auto ep = listener->local_endpoint(ec);
    if (!ec) {
      if (auto w = platform::write_file_atomic(*launch.ui_port_file, std::to_string(ep.port())); !w)
        log::warn("agent::api", "could not save the host UI port: {:#}", w.error());
    }
  }

  boost::system::error_code ec;
  auto ep = listener->local_endpoint(ec);
  if (ec) return std::unexpected(Error(ec.message()).context("read the host UI port"));
  const std::uint16_t port = ep.port();

  const std::string device_id = state->identity().device_id;
  ApiState api;
  api.state = std::move(state);
  api.ui_token = std::make_shared<const std::string>(ui_token);
  api.open_viewer = std::move(open_viewer);
  api.port = port;
  spawn_detached(ex, serve_host_ui(std::move(*listener), std::move(api)), "host UI server");

  HostUi ui{fmt::format("http://127.0.0.1:{}/", port), std::move(ui_token), port};
  log::info("agent", "host UI at {}", ui.url);

  if (launch.info_file) {
    HostUiInfo info{ui.url, ui.token, device_id};
    if (auto w = platform::write_file_atomic(*launch.info_file, protocol::json::to_pretty(info));
        !w)
      return std::unexpected(std::move(w.error()).context("write host UI info file"));
  }
  return ui;
}

}  // namespace velmora::runtime
