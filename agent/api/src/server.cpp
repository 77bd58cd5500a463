// The HTTP side of the loopback server: connections, framing, the guard, bodies and files.
#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/guard.hpp"
#include "agent/api/host_ui.hpp"
#include "agent/api/static_files.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::api {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using beast::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTokenHeader = "x-velmora-token";
// How long a closing connection keeps reading what its client still sends, so that the client
// sees the reply instead of a reset.
constexpr std::chrono::milliseconds kLinger{1000};

// A body that is read and dropped.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Guarded by Server::mu: whether the connection waits for its client, and since when.
  bool waiting = false;
  SteadyClock::time_point waiting_since{};
};

struct Server {
  ApiState api;
  Routes routes;
  std::filesystem::path ui_dir;
  ServerLimits limits;

  std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;

  void set_waiting(Conn& c, bool waiting) {
    std::lock_guard lock(mu);
    c.waiting = waiting;
    c.waiting_since = SteadyClock::now();
  }

  // Registers a new connection; false when it must be refused. At the cap the connection that
  // has waited longest for its client is closed to make room.
  bool admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    if (conns.size() >= limits.max_connections) {
      std::shared_ptr<Conn> oldest;
      for (const auto& o : conns)
        if (o->waiting && (!oldest || o->waiting_since < oldest->waiting_since)) oldest = o;
      if (!oldest) return false;
      oldest->waiting = false;
      conns.remove(oldest);
      asio::post(oldest->stream.get_executor(), [oldest] { oldest->stream.close(); });
    }
    conns.push_back(c);
    return true;
  }

  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.remove(c);
  }
};

std::vector<std::string_view> values_of(const http::fields& f, std::string_view name) {
  std::vector<std::string_view> out;
  auto [first, last] = f.equal_range(name);
  for (auto it = first; it != last; ++it)
    out.emplace_back(it->value().data(), it->value().size());
  return out;
}

Reply plain(unsigned status, std::string_view text) {
  return Reply{status, std::string(text), std::string(kPlainText)};
}

bool quiet_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::bad_descriptor;
}

// One connection, request after request.
class Session {
 public:
  Session(std::shared_ptr<Server> srv, std::shared_ptr<Conn> c)
      : srv_(std::move(srv)), c_(std::move(c)) {}

  Task<void> run() {
    for (;;) {
      http::request_parser<http::empty_body> hp;
      hp.header_limit(srv_->limits.header_limit);
      hp.body_limit(boost::none);  // the route decides, after the guard
      srv_->set_waiting(*c_, true);
      c_->stream.expires_after(srv_->limits.header_timeout);
      auto [ec, n] = co_await http::async_read_header(c_->stream, buffer_, hp, kTuple);
      (void)n;
      srv_->set_waiting(*c_, false);
      if (ec) {
        if (!quiet_end(ec)) {
          const bool too_long = ec == http::error::header_limit;
          const Reply r =
              too_long ? plain(431, "Request Header Fields Too Large") : plain(400, "Bad Request");
          co_await reply(r, 11, false);
          co_await linger_close();
        }
        break;
      }
      const bool more = co_await handle(hp);
      if (!more) break;
    }
    srv_->forget(c_);
    error_code ignored;
    c_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c_->stream.close();
  }

 private:
  // Answers one request; false when the connection is to close.
  Task<bool> handle(http::request_parser<http::empty_body>& hp) {
    const auto& req = hp.get();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();

    if (req.count(http::field::host) > 1) {
      const Reply r = plain(400, "Bad Request: more than one Host header");
      co_return co_await answer(hp, r);
    }
    std::string_view target(req.target().data(), req.target().size());
    if (!target.starts_with('/')) {
      const Reply r = plain(400, "Bad Request: the target must be a path");
      co_return co_await answer(hp, r);
    }
    const std::string_view path = target.substr(0, target.find('?'));

    auto match = srv_->routes.find(path);
    if (!match) co_return co_await serve_file(hp, path, version, keep_alive);
    const Route& route = *match->route;

    GuardedHeaders g{values_of(req, "host"), values_of(req, "origin"),
                     values_of(req, kTokenHeader)};
    if (const auto refusal = api_guard(g, srv_->api.port, *srv_->api.ui_token))
      co_return co_await answer(hp, *refusal);

    const auto wanted = route.method == Method::Get ? http::verb::get : http::verb::post;
    if (req.method() != wanted) {
      const Reply r{405, "", ""};
      const std::string_view allow = route.method == Method::Get ? "GET" : "POST";
      co_return co_await answer(hp, r, allow);
    }

    RouteCall call{srv_->api, {}, {}};
    for (const auto& raw : match->raw_params) {
      auto decoded = decode_segment(raw);
      if (!decoded) {
        const Reply r = plain(400, "Invalid URL: a path segment is not valid text");
        co_return co_await answer(hp, r);
      }
      call.params.push_back(std::move(*decoded));
    }

    if (!route.reads_body) {
      const Reply r = co_await run_handler(route, call);
      co_return co_await answer(hp, r);
    }

    // The body's checks that need only the header.
    const auto types = values_of(req, "content-type");
    if (types.empty() || !is_json_media_type(types.front())) {
      const Reply r = plain(415, kUnsupportedMediaText);
      co_return co_await answer(hp, r);
    }
    const Reply too_large = plain(413, kBodyTooLargeText);
    if (auto length = hp.content_length(); length && *length > kBodyLimit) {
      co_await reply(too_large, version, false);
      co_await linger_close();
      co_return false;
    }
    if (expects_continue(req)) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      c_->stream.expires_after(srv_->limits.write_timeout);
      auto [wec, wn] = co_await http::async_write(c_->stream, cont, kTuple);
      (void)wn;
      if (wec) co_return false;
    }

    http::request_parser<http::string_body> bp(std::move(hp));
    const auto ec = co_await read_body(bp);
    if (ec == http::error::body_limit) {
      co_await reply(too_large, version, false);
      co_await linger_close();
      co_return false;
    }
    if (ec) {
      const Reply r = plain(400, std::string(kBufferFailedPrefix) + ec.message());
      co_await reply(r, version, false);
      co_return false;
    }
    call.body = std::move(bp.get().body());
    const Reply r = co_await run_handler(route, call);
    co_return co_await reply(r, version, keep_alive);
  }

  static bool expects_continue(const http::request<http::empty_body>& req) {
    auto it = req.find(http::field::expect);
    return it != req.end() && beast::iequals(it->value(), "100-continue");
  }

  // The handler's reply; 500 "internal" when it failed.
  Task<Reply> run_handler(const Route& route, RouteCall& call) {
    try {
      auto op = route.handler(std::move(call));
      co_return co_await std::move(op);
    } catch (const std::exception& e) {
      log::error("agent::api", "route failed: {}", e.what());
    }
    co_return error_reply(500, "internal");
  }

  // Reads and drops a pending body when that is safe; false when the connection must close
  // instead (the client waits for a go-ahead, announced too much, or the body failed).
  Task<bool> drain(http::request_parser<http::empty_body>& hp) {
    if (hp.is_done()) co_return true;
    const auto length = hp.content_length();
    if (expects_continue(hp.get()) || (length && *length > kBodyLimit)) co_return false;
    http::request_parser<DiscardBody> dp(std::move(hp));
    co_return !co_await read_body(dp);
  }

  // Reads the rest of a request (its body, at most kBodyLimit bytes) within the body time-out.
  template <class Parser>
  Task<error_code> read_body(Parser& p) {
    p.body_limit(kBodyLimit);
    srv_->set_waiting(*c_, true);
    c_->stream.expires_after(srv_->limits.body_timeout);
    auto [ec, n] = co_await http::async_read(c_->stream, buffer_, p, kTuple);
    (void)n;
    srv_->set_waiting(*c_, false);
    co_return ec;
  }

  // Answers a request whose body has not been read (or that has none), never leaving a body
  // behind to be parsed as the next request.
  Task<bool> answer(http::request_parser<http::empty_body>& hp, const Reply& r,
                    std::string_view allow = {}) {
    const unsigned version = hp.get().version();
    const bool head = hp.get().method() == http::verb::head;
    bool keep = hp.get().keep_alive();
    const bool drained = co_await drain(hp);
    if (!drained) keep = false;
    bool ok = co_await reply(r, version, keep, head, allow);
    if (!keep) co_await linger_close();
    co_return ok&& keep;
  }

  Task<bool> serve_file(http::request_parser<http::empty_body>& hp, std::string_view path,
                        unsigned version, bool keep_alive) {
    const auto method = hp.get().method();
    const bool head = method == http::verb::head;
    const Reply not_found{404, "", ""};
    if (method != http::verb::get && method != http::verb::head) {
      const Reply r{405, "", ""};
      co_return co_await answer(hp, r, "GET, HEAD");
    }
    auto name = static_name(path);
    std::optional<StaticFile> file;
    if (name) file = open_static(srv_->ui_dir, *name);
    if (!file) co_return co_await answer(hp, not_found);
    const bool drained = co_await drain(hp);
    if (!drained) keep_alive = false;

    c_->stream.expires_after(srv_->limits.write_timeout);
    if (head) {
      http::response<http::empty_body> res{http::status::ok, version};
      res.set(http::field::cache_control, "no-cache");
      res.set(http::field::content_type, file->content_type);
      res.content_length(file->size);
      res.keep_alive(keep_alive);
      auto [ec, n] = co_await http::async_write(c_->stream, res, kTuple);
      (void)n;
      co_return !ec && keep_alive;
    }
    http::response<http::file_body> res{http::status::ok, version};
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::content_type, file->content_type);
    beast::file_posix f;
    f.native_handle(file->fd.release());
    error_code ec;
    res.body().reset(std::move(f), ec);
    if (ec) co_return co_await reply(not_found, version, keep_alive);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [wec, n] = co_await http::async_write(c_->stream, res, kTuple);
    (void)n;
    if (!keep_alive && !wec) co_await linger_close();
    co_return !wec && keep_alive;
  }

  // Writes a reply; false when writing failed or the reply closes the connection.
  Task<bool> reply(const Reply& r, unsigned version, bool keep_alive, bool head = false,
                   std::string_view allow = {}) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::cache_control, "no-cache");
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    if (!allow.empty()) res.set(http::field::allow, allow);
    res.keep_alive(keep_alive);
    if (head) {
      res.content_length(r.body.size());
    } else {
      res.body() = r.body;
      res.prepare_payload();
    }
    c_->stream.expires_after(srv_->limits.write_timeout);
    auto [ec, n] = co_await http::async_write(c_->stream, res, kTuple);
    (void)n;
    co_return !ec && keep_alive;
  }

  // Stops sending, reads and drops what the client still sends for a short while, then closes.
  Task<void> linger_close() {
    error_code ignored;
    c_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c_->stream.expires_after(kLinger);
    std::array<char, 8192> sink;
    std::size_t total = 0;
    while (total <= kBodyLimit) {
      auto [ec, n] = co_await c_->stream.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
      total += n;
    }
    c_->stream.close();
  }

  std::shared_ptr<Server> srv_;
  std::shared_ptr<Conn> c_;
  beast::flat_buffer buffer_;
};

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

}  // namespace

Task<void> serve_host_ui(tcp::acceptor listener, ApiState api, Routes routes,
                         std::filesystem::path ui_dir, ServerLimits limits) {
  auto srv = std::make_shared<Server>();
  srv->api = std::move(api);
  srv->routes = std::move(routes);
  srv->ui_dir = std::move(ui_dir);
  srv->limits = limits;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(ex), kTuple);
    if (!ec) platform::close_on_exec(socket.native_handle());
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (transient_accept_error(ec)) {
        // Running out of descriptors passes; a moment later the listener goes on.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      log::error("agent::api", "host UI server stopped: {}", ec.message());
      co_return;
    }
    auto conn = std::make_shared<Conn>(std::move(socket));
    if (!srv->admit(conn)) {
      error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    auto conn_ex = conn->stream.get_executor();
    runtime::spawn_detached(
        conn_ex,
        [srv, conn]() -> Task<void> {
          Session s(srv, conn);
          co_await s.run();
        },
        "host UI connection");
  }
}

}  // namespace velmora::api
