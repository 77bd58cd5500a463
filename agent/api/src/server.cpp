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

#include "agent/api/host_ui.hpp"
#include "agent/api/request.hpp"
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

// Operations return their error code as a value next to the result instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a closing connection keeps reading what its client still sends, so that the client
// sees the reply instead of a reset.
constexpr std::chrono::milliseconds kLinger{1000};

// A body that is read and dropped.
struct DiscardBody {
  // Nothing is stored; the type exists because Beast requires a body to have one.
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      // Reports all bytes as consumed, so the parser moves on through the body.
      return beast::buffer_bytes(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

// One client connection, shared by its Session, by the server's list and by a close that admit()
// has posted.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Guarded by Server::mu: whether the connection waits for its client, and since when.
  bool waiting = false;
  SteadyClock::time_point waiting_since{};
};

// State shared by all sessions of one listener. serve_host_ui fills in the first four members
// before it accepts anything; mu guards the list and the waiting marks, which sessions on
// different strands may touch at once.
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
    // With a cap of 2, A waiting since second 10 and B since second 12, a new connection pushes
    // out A. If both are busy with a request, the new one is refused.
    if (conns.size() >= limits.max_connections) {
      std::shared_ptr<Conn> oldest;
      for (const auto& o : conns)
        if (o->waiting && (!oldest || o->waiting_since < oldest->waiting_since)) oldest = o;
      if (!oldest) return false;
      oldest->waiting = false;
      // Removed at once rather than when the close has run, so the list never grows past the cap.
      // The later forget() of that session then finds nothing to remove.
      conns.remove(oldest);
      // A stream may only be touched from its own strand, so the close is posted there; the
      // captured pointer keeps the connection alive until then.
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

Reply plain(unsigned status, std::string_view text) {
  return Reply{status, std::string(text), std::string(kPlainText)};
}

// Ends that get neither a reply nor a linger: the client left, a time-out ran out, or admit()
// closed the socket under a pending read.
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

  // Loops over the requests of a kept-alive connection. buffer_ outlives each round because one
  // read may already bring in the start of the next request, while the parser is made anew since
  // it handles a single message.
  Task<void> run() {
    for (;;) {
      HeaderParser hp;
      limit_header(hp, srv_->limits);
      // The pause between two requests counts as waiting too, so an idle kept-alive connection can
      // be closed to make room, and header_timeout covers that pause.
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
          // The header could not be read, so its version is not used; 11 is Beast's form of
          // HTTP/1.1.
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
  Task<bool> handle(HeaderParser& hp) {
    // Taken now because hp is moved into another parser once a body is read.
    const unsigned version = hp.get().version();
    const bool keep_alive = hp.get().keep_alive();
    RequestPlan plan = plan_request(hp, srv_->routes, srv_->api.port, *srv_->api.ui_token);
    switch (plan.kind) {
      case RequestPlan::Kind::Refuse:
        co_return co_await answer(hp, plan.reply, plan.allow);
      case RequestPlan::Kind::RefuseAndClose:
        // The announced body is over the limit, so it is not drained as a request; the connection
        // ends instead.
        co_await reply(plan.reply, version, false);
        co_await linger_close();
        co_return false;
      case RequestPlan::Kind::File:
        co_return co_await serve_file(hp, plan.path, version, keep_alive);
      case RequestPlan::Kind::Route:
        break;
    }
    const Route& route = *plan.route;
    RouteCall call{srv_->api, std::move(plan.params), {}};
    if (!route.reads_body) {
      const Reply r = co_await call_route(route, std::move(call));
      // The client may have sent a body even though the route takes none; answer() gets rid of it.
      co_return co_await answer(hp, r);
    }
    // Sent only after the plan has accepted the header, so a refused client is never invited to
    // send its body.
    if (expects_continue(hp)) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      c_->stream.expires_after(srv_->limits.write_timeout);
      auto [wec, wn] = co_await http::async_write(c_->stream, cont, kTuple);
      (void)wn;
      if (wec) co_return false;
    }

    BodyParser bp(std::move(hp));
    const auto ec = co_await read_body(bp);
    // Reached by bodies without an announced length, whose size shows only while reading. The
    // client may still be sending, hence the linger.
    if (ec == http::error::body_limit) {
      co_await reply(plain(413, kBodyTooLargeText), version, false);
      co_await linger_close();
      co_return false;
    }
    if (ec) {
      const Reply r = plain(400, std::string(kBufferFailedPrefix) + ec.message());
      co_await reply(r, version, false);
      co_return false;
    }
    call.body = std::move(bp.get().body());
    const Reply r = co_await call_route(route, std::move(call));
    // The body has been read to its end, so there is nothing to drain and the connection can be
    // reused.
    co_return co_await reply(r, version, keep_alive);
  }

  // Reads and drops a pending body when that is safe; false when the connection must close
  // instead (the client waits for a go-ahead, announced too much, or the body failed).
  Task<bool> drain(HeaderParser& hp) {
    // Already true after the header when the request has no body.
    if (hp.is_done()) co_return true;
    if (!can_drain(hp)) co_return false;
    // Takes over the header's parsing state under another body type, so reading goes on where the
    // header ended.
    http::request_parser<DiscardBody> dp(std::move(hp));
    co_return !co_await read_body(dp);
  }

  // Reads the rest of a request (its body, at most kBodyLimit bytes) within the body time-out.
  template <class Parser>
  Task<error_code> read_body(Parser& p) {
    // limit_header() switched the body limit off, so it has to be set here before any body byte is
    // read.
    limit_body(p);
    srv_->set_waiting(*c_, true);
    c_->stream.expires_after(srv_->limits.body_timeout);
    auto [ec, n] = co_await http::async_read(c_->stream, buffer_, p, kTuple);
    (void)n;
    srv_->set_waiting(*c_, false);
    co_return ec;
  }

  // Answers a request whose body has not been read (or that has none), never leaving a body
  // behind to be parsed as the next request.
  Task<bool> answer(HeaderParser& hp, const Reply& r, std::string_view allow = {}) {
    // These three must be read before drain(), which moves hp away.
    const unsigned version = hp.get().version();
    const bool head = hp.get().method() == http::verb::head;
    bool keep = hp.get().keep_alive();
    const bool drained = co_await drain(hp);
    if (!drained) keep = false;
    bool ok = co_await reply(r, version, keep, head, allow);
    // The reply goes out first; what the client still sends is thrown away afterwards.
    if (!keep) co_await linger_close();
    co_return ok&& keep;
  }

  Task<bool> serve_file(HeaderParser& hp, std::string_view path, unsigned version,
                        bool keep_alive) {
    const bool head = hp.get().method() == http::verb::head;
    const Reply not_found{404, "", ""};
    auto name = static_name(path);
    std::optional<StaticFile> file;
    if (name) file = open_static(srv_->ui_dir, *name);
    // The file is opened before anything is drained, because answer() does its own draining and hp
    // can be drained only once.
    if (!file) co_return co_await answer(hp, not_found);
    const bool drained = co_await drain(hp);
    if (!drained) keep_alive = false;

    c_->stream.expires_after(srv_->limits.write_timeout);
    if (head) {
      http::response<http::empty_body> res{http::status::ok, version};
      res.set(http::field::cache_control, "no-cache");
      res.set(http::field::content_type, file->content_type);
      // HEAD reports the size that a GET would send, without the content.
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
    // Ownership of the descriptor passes to f, which closes it; without release() it would be
    // closed twice.
    f.native_handle(file->fd.release());
    error_code ec;
    res.body().reset(std::move(f), ec);
    // No part of the response has been sent yet, so a 404 is still possible.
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
    // Makes a browser check with the server before it reuses a stored copy.
    res.set(http::field::cache_control, "no-cache");
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    if (!allow.empty()) res.set(http::field::allow, allow);
    res.keep_alive(keep_alive);
    if (head) {
      // Sets only the length. Filling the body would send it, and a client does not expect one
      // after HEAD.
      res.content_length(r.body.size());
    } else {
      res.body() = r.body;
      res.prepare_payload();
    }
    // Replaces the deadline left over from reading the request, which may have passed while the
    // route ran.
    c_->stream.expires_after(srv_->limits.write_timeout);
    auto [ec, n] = co_await http::async_write(c_->stream, res, kTuple);
    (void)n;
    co_return !ec && keep_alive;
  }

  // Stops sending, reads and drops what the client still sends for a short while, then closes.
  Task<void> linger_close() {
    error_code ignored;
    c_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once, before the loop, so it bounds the whole linger and not each read.
    c_->stream.expires_after(kLinger);
    std::array<char, 8192> sink;
    std::size_t total = 0;
    // A second bound next to the time: a fast sender is cut off once it has sent more than
    // kBodyLimit bytes.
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

// Accept errors that concern one connection or a passing shortage. ENFILE, the system-wide
// descriptor limit, is compared by number because Asio has no name for it.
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
    // Each connection gets its own strand, so its session and a close posted by admit() never run
    // at the same time.
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(ex), kTuple);
    // An accepted socket does not inherit this flag from the listener.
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
    // Every other connection is busy; this one is closed without a reply.
    if (!srv->admit(conn)) {
      error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    auto conn_ex = conn->stream.get_executor();
    runtime::spawn_detached(
        conn_ex,
        [srv, conn]() -> Task<void> {
          // Session copies both pointers, so server and connection stay alive until run() has
          // ended.
          Session s(srv, conn);
          co_await s.run();
        },
        "host UI connection");
  }
}

}  // namespace velmora::api
