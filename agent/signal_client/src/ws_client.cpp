/*
 * A WebSocket client over plain TCP or TLS whose steps are coroutines. connect parses the address,
 * resolves it, tries each endpoint, and does the TLS and WebSocket handshakes under one deadline;
 * after that an idle timer watches for silence. Both timers work by setting a flag and closing the
 * socket, so the pending operation fails and its caller turns the flag into a readable error. The
 * shared Impl has no lock, so its operations and timers must run on one strand, which signal_loop
 * provides.
 */
#include "agent/signal_client/ws_client.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/os.hpp"

namespace velmora::signal_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = runtime::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing.
constexpr auto kAwait = runtime::asio::as_tuple(runtime::asio::use_awaitable);
// The limit for one incoming message; a larger one makes the read fail.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The step becomes the outer message and the system's text its cause.
Error step_error(std::string_view step, const error_code& ec) {
  return Error(std::string(step), Error(ec.message()));
}

std::string format_duration(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("not a WebSocket address");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss")
    out.tls = true;
  else if (scheme == "ws")
    out.tls = false;
  else
    return fail("unsupported scheme \"{}\"", url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // A query or fragment may follow the host without a slash, so any of the three characters ends
  // the authority.
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  // A fragment has meaning only on the client and is not sent to the server.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return fail("user names in the address are not supported");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    // Stored without brackets, as the resolver needs it; connect puts them back for the Host
    // header.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad address after the IPv6 host");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return fail("the address has no host");
  out.port = out.tls ? 443 : 80;
  // An empty port, as in "host:", keeps the default of 443 or 80.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Parsing must use up the whole text, so "80x" is refused, as are 0 and 65536.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return fail("bad port \"{}\"", port_text);
    out.port = static_cast<std::uint16_t>(value);
  }
  out.target =
      path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return out;
}

// The connection, for either stream type.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Picks the stream type once, so `ws` is never left empty. With use_tls set, tls_config must not
  // be null; connect checks that first.
  Impl(runtime::Executor ex, std::shared_ptr<tls::TlsConfig> tls_config, WsTimings t, bool use_tls)
      : tls(std::move(tls_config)), timings(t), resolver(ex), deadline(ex), idle_timer(ex) {
    if (use_tls)
      ws.emplace<Secure>(ex, tls->context);
    else
      ws.emplace<Plain>(ex);
  }

  // Calls `f` with whichever stream is in use. Both returns must deduce one type, so `f` has to
  // give the same result type for Plain and Secure.
  template <class F>
  decltype(auto) with(F&& f) {
    if (auto* s = std::get_if<Secure>(&ws)) return f(*s);
    return f(std::get<Plain>(ws));
  }

  // Shuts the socket: pending operations end with an error.
  void abort() {
    // Name lookup happens before there is a connected socket, so closing the socket alone would
    // not end it.
    resolver.cancel();
    with([](auto& s) {
      error_code ignored;
      beast::get_lowest_layer(s).socket().close(ignored);
      return 0;
    });
  }

  void heard() { last_heard = std::chrono::steady_clock::now(); }

  // Watches the silence: after a third of the idle time without anything received it sends a
  // ping, which any live peer answers; once nothing was received for the whole idle time the
  // connection is closed.
  void arm_idle() {
    const auto now = std::chrono::steady_clock::now();
    const auto step = timings.idle / 3;
    // With an idle time of 30 s, checks run at most 10 s apart: a check that finds 10 s of silence
    // sends a ping, and one that finds 30 s closes the connection.
    idle_timer.expires_at(std::min(last_heard + timings.idle, now + step));
    // The handler holds a weak pointer, so an armed timer does not keep the connection alive.
    idle_timer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      const auto silent = std::chrono::steady_clock::now() - self->last_heard;
      if (silent >= self->timings.idle) {
        // Set before the abort, so that the read or write it breaks reports the silence and not a
        // bare socket error.
        self->idle_expired = true;
        self->abort();
        return;
      }
      // Beast allows one outstanding ping at a time, so another waits until the first has been
      // written.
      if (silent >= self->timings.idle / 3 && !self->ping_in_flight) {
        self->ping_in_flight = true;
        self->with([&](auto& ws) {
          ws.async_ping({}, [weak](error_code) {
            if (auto s = weak.lock()) s->ping_in_flight = false;
          });
          return 0;
        });
      }
      self->arm_idle();
    });
  }

  // Holds the configuration whose context the secure stream was built from for as long as the
  // stream lives.
  std::shared_ptr<tls::TlsConfig> tls;
  WsTimings timings;
  tcp::resolver resolver;
  runtime::asio::steady_timer deadline;
  runtime::asio::steady_timer idle_timer;
  std::variant<std::monostate, Plain, Secure> ws;
  bool connect_expired = false;
  bool idle_expired = false;
  bool ping_in_flight = false;
  std::chrono::steady_clock::time_point last_heard;
  beast::flat_buffer buffer;
};

// Operations still pending own their Impl through a shared pointer, so closing the socket ends
// them without freeing memory they use.
WsClient::~WsClient() {
  if (impl_) {
    impl_->idle_timer.cancel();
    impl_->abort();
  }
}

runtime::Task<Result<std::unique_ptr<WsClient>>> WsClient::connect(
    std::string url, std::shared_ptr<tls::TlsConfig> tls, WsTimings timings) {
  // Every failure of connect gets this "connect <url>" prefix, which link_error_text looks for.
  auto ctx = [&](Error cause) {
    return std::unexpected(Error(fmt::format("connect {}", url), std::move(cause)));
  };
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return ctx(parsed.error());
  // Unencrypted traffic is limited to this machine.
  if (!parsed->tls && !is_loopback_host(parsed->host))
    co_return ctx(Error("plain ws:// is allowed only to a loopback host; use wss://"));
  if (parsed->tls && !tls) co_return ctx(Error("no TLS configuration"));

  auto ex = co_await runtime::asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, tls, timings, parsed->tls);
  // One budget for lookup, TCP, TLS and upgrade together, not one for each step.
  impl->deadline.expires_after(timings.connect);
  impl->deadline.async_wait([weak = std::weak_ptr<Impl>(impl)](error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->connect_expired = true;
    self->abort();
  });

  // After the deadline has closed the socket, the step fails with some cancellation error; this
  // reports the timeout instead.
  auto outcome = [&](Error cause) {
    impl->deadline.cancel();
    if (impl->connect_expired) return ctx(Error("timed out"));
    return ctx(std::move(cause));
  };

  auto resolve_op =
      impl->resolver.async_resolve(parsed->host, std::to_string(parsed->port), kAwait);
  auto [rec, endpoints] = co_await std::move(resolve_op);
  if (rec || impl->connect_expired) co_return outcome(step_error("resolve " + parsed->host, rec));

  // Brackets an IPv6 host and leaves out the scheme's default port: "::1" with 8443 gives
  // "[::1]:8443", while example.com with wss and 443 stays "example.com".
  const std::string host_header =
      (parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host) +
      ((parsed->tls && parsed->port == 443) || (!parsed->tls && parsed->port == 80)
           ? ""
           : ":" + std::to_string(parsed->port));

  // The coroutine reads its captures from this closure, so the closure stays a local of connect
  // until the task has been awaited.
  auto handshake = [&](auto& ws) -> runtime::Task<Status> {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // Each address in turn, on a socket opened here: Asio opens its own without close-on-exec.
    boost::system::error_code cec = runtime::asio::error::host_not_found;
    // `cec` starts as an error, so an empty address list fails; after that it holds the result of
    // the last address tried.
    for (const auto& entry : endpoints) {
      // Without this, the deadline would close one socket and the loop would go on to open the
      // next.
      if (impl->connect_expired) break;
      boost::system::error_code ignored;
      tcp_layer.socket().close(ignored);
      tcp_layer.socket().open(entry.endpoint().protocol(), cec);
      if (cec) continue;
      platform::close_on_exec(tcp_layer.socket().native_handle());
      auto conn_op = tcp_layer.async_connect(entry.endpoint(), kAwait);
      std::tie(cec) = co_await std::move(conn_op);
      if (!cec) break;
    }
    if (cec) co_return std::unexpected(step_error("tcp connect", cec));
    // Compiled only for the secure stream. The TLS handle must be prepared for this host before
    // the handshake starts.
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Impl::Secure>) {
      if (auto st = tls::prepare_tls_client(ws.next_layer().native_handle(), parsed->host); !st)
        co_return std::unexpected(st.error());
      auto tls_op =
          ws.next_layer().async_handshake(runtime::asio::ssl::stream_base::client, kAwait);
      auto [tec] = co_await std::move(tls_op);
      if (tec) co_return std::unexpected(step_error("TLS handshake", tec));
    }
    ws.read_message_max(kMaxMessage);
    websocket::response_type res;
    auto ws_op = ws.async_handshake(res, host_header, parsed->target, kAwait);
    auto [wec] = co_await std::move(ws_op);
    // The server answered with plain HTTP; its status is kept, as in "HTTP error: 404 Not Found",
    // so that a wrong path gets its own user text.
    if (wec == websocket::error::upgrade_declined)
      co_return fail("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
    if (wec) co_return std::unexpected(step_error("WebSocket upgrade", wec));
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = impl->timings.connect;  // bounds the closing handshake
    // Beast's own idle handling is off because arm_idle does that work and records why the
    // connection ended.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.text(true);
    // Pings and pongs count as signs of life too. Beast calls this only while a read is in
    // progress, so someone must keep reading.
    ws.control_callback(
        [weak = std::weak_ptr<Impl>(impl)](websocket::frame_type, beast::string_view) {
          if (auto self = weak.lock()) self->heard();
        });
    co_return Status{};
  };

  auto hs_task = impl->with([&](auto& ws) { return handshake(ws); });
  Status st = co_await std::move(hs_task);
  if (!st) co_return outcome(st.error());
  impl->deadline.cancel();
  // The deadline may have fired just as the handshake finished, leaving the socket closed.
  if (impl->connect_expired) co_return ctx(Error("timed out"));
  impl->heard();
  impl->arm_idle();
  co_return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// `text` is taken by value so the bytes stay in the coroutine frame while the write runs. Beast
// allows one write at a time, so await each call before starting the next.
runtime::Task<Status> WsClient::write_text(std::string text) {
  auto impl = impl_;
  auto op =
      impl->with([&](auto& ws) { return ws.async_write(runtime::asio::buffer(text), kAwait); });
  auto [ec, n] = co_await std::move(op);
  (void)n;
  if (impl->idle_expired)
    co_return fail("nothing received from the server for {}", format_duration(impl->timings.idle));
  if (ec) co_return std::unexpected(step_error("write", ec));
  co_return Status{};
}

// Returns text, an empty optional when the server ended the stream, or an error.
runtime::Task<Result<std::optional<std::string>>> WsClient::read_text() {
  auto impl = impl_;
  for (;;) {
    // Beast appends to the buffer, so the previous message must be cleared first.
    impl->buffer.clear();
    auto op = impl->with([&](auto& ws) { return ws.async_read(impl->buffer, kAwait); });
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (impl->idle_expired)
      co_return fail("nothing received from the server for {}",
                     format_duration(impl->timings.idle));
    // A close frame, a bare TCP end and a TLS stream cut short all count as the end of the
    // connection.
    if (ec == websocket::error::closed || ec == runtime::asio::error::eof ||
        ec == runtime::asio::ssl::error::stream_truncated)
      co_return std::optional<std::string>();
    if (ec) co_return std::unexpected(step_error("read", ec));
    impl->heard();
    const bool text = impl->with([](auto& ws) { return ws.got_text(); });
    // Binary messages are skipped, though they have already counted as activity.
    if (!text) continue;
    co_return std::optional<std::string>(beast::buffers_to_string(impl->buffer.data()));
  }
}

runtime::Task<void> WsClient::close() {
  auto impl = impl_;
  // Stopped first, so the silence check cannot interrupt the closing handshake, which has its own
  // timeout from connect.
  impl->idle_timer.cancel();
  auto op =
      impl->with([&](auto& ws) { return ws.async_close(websocket::close_code::normal, kAwait); });
  auto [ec] = co_await std::move(op);
  (void)ec;
  // Closes the socket whether or not the server answered the close.
  impl->abort();
}

}  // namespace velmora::signal_client
