#include "agent/http/client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora::http {

namespace {

namespace asio = boost::asio;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  const ResponseHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool head_seen = false;
  long status = 0;
  bool stopped = false;
  // Set for an awaited request whose handlers pace the body: called when a piece waits.
  std::function<void()> pause;
};

// Hosts reached without a proxy: loopback always, then what the environment names.
std::string no_proxy_hosts() {
  std::string hosts = "localhost,127.0.0.0/8,::1";
  const char* more = std::getenv("no_proxy");
  if (!more || !*more) more = std::getenv("NO_PROXY");
  if (more && std::string_view(more) == "*") return "*";
  if (more && *more) hosts += std::string(",") + more;
  return hosts;
}

// The end of a final response head (not an interim 1xx, but a 101) hands the head over once.
bool deliver_head(Transfer& t) {
  if (t.head_seen) return true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 && status != 101) return true;
  t.head_seen = true;
  t.status = status;
  ResponseHead head{status, std::nullopt};
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  if (t.handlers->on_head && !t.handlers->on_head(head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    if (!deliver_head(t)) return 0;
    // No upgrade is ever asked for: a 101 ends the exchange as soon as its head is handed over.
    if (t.head_seen && t.status == 101) {
      t.stopped = true;
      return 0;
    }
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!deliver_head(t)) return 0;
  if (t.pause && t.handlers->full()) {
    t.pause();
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same piece over again once resumed
  }
  std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data), size * n);
  if (t.handlers->on_body && !t.handlers->on_body(piece)) {
    t.stopped = true;
    return 0;
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.handlers->cancelled && t.handlers->cancelled()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return fail("start the HTTP client: {}", curl_easy_strerror(init));
  if (options.ca_file && !options.ca_pem) {
    std::ifstream in(*options.ca_file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    std::error_code ec;
    if (!in || in.bad() || !std::filesystem::is_regular_file(*options.ca_file, ec))
      return fail("read CA certificate {}: not a readable file", options.ca_file->string());
    options.ca_pem = std::move(text).str();
  }
  return std::make_shared<Client>(std::move(options));
}

Status Client::get(const std::string& url, const ResponseHandlers& handlers) const {
  Request request;
  request.url = url;
  return send(request, handlers);
}

namespace {

// One request's easy handle and what it points into; set up by configure().
struct Easy {
  std::unique_ptr<CURL, CurlDeleter> curl;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                      &curl_slist_free_all};
  Request request;
  ResponseHandlers handlers;

  // The outcome of a finished transfer.
  Status outcome(CURLcode rc) {
    if (rc == CURLE_OK) {
      if (!deliver_head(t)) return fail("stopped");
      return {};
    }
    if (t.stopped) return fail("stopped");
    if (errbuf[0]) return fail("{}", std::string_view(errbuf));
    return fail("{}", curl_easy_strerror(rc));
  }
};

Status configure(Easy& e, const ClientOptions& options) {
  e.curl.reset(curl_easy_init());
  if (!e.curl) return fail("cannot start an HTTP request");
  CURL* c = e.curl.get();
  const Request& request = e.request;
  e.t = Transfer{&e.handlers, c, false, 0, false, {}};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, e.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A transfer removed during a slow name lookup leaves the resolver thread behind, unjoined.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Credentials go only where a request names them: never from the address or ~/.netrc.
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  for (const auto& [name, value] : request.headers) {
    // A name without a value removes a header curl would add itself.
    const std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* more = curl_slist_append(e.headers.get(), line.c_str());
    if (!more) return fail("cannot start an HTTP request");
    (void)e.headers.release();
    e.headers.reset(more);
  }
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    return fail("unsupported HTTP method {}", request.method);
  }
  if (e.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, e.headers.get());
  if (auto total = request.total_timeout ? request.total_timeout : options.total_timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // Silence longer than the read limit (less than one byte a second) ends the request.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>((options.read_timeout.count() + 999) / 1000));
  if (options.ca_pem) {
    // In place of the bundle file; the system's CA folder stays.
    curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  // The device's secrets go to a loopback host in clear; a proxy must never see them.
  const std::string no_proxy = no_proxy_hosts();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &e.t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &e.t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &e.t);
  return {};
}

// The client's multi handle on one io context, driven from there: curl names the sockets to wait
// on and a time-out; their readiness and the timer's expiry are handed back to
// curl_multi_socket_action. Connections, resolved names and the CA store stay in it from one
// request to the next. Everything runs on its strand.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  using Strand = asio::strand<runtime::Executor>;

  explicit Multi(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() { close(); }

  const Strand& strand() const { return strand_; }

  // Sets curl's callbacks up on first use; false when curl cannot.
  bool open() {
    if (multi_) return true;
    if (closed_) return false;
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  bool add(CURL* easy) { return open() && curl_multi_add_handle(multi_, easy) == CURLM_OK; }
  void remove(CURL* easy) {
    if (multi_) curl_multi_remove_handle(multi_, easy);
  }

  // Ends every transfer and frees the handle: no wait of ours is left on curl's sockets when curl
  // closes them.
  void close() {
    closed_ = true;
    for (auto& [s, w] : watches_)
      (void)w->sd.release();
    watches_.clear();
    timer_.cancel();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }

  // Called with each finished transfer's easy handle and result, on the strand.
  std::function<void(CURL*, CURLcode)> on_done;

 private:
  struct Watch {
    explicit Watch(asio::posix::stream_descriptor d) : sd(std::move(d)) {}
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Multi*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watches_.find(s); it != self->watches_.end()) {
        (void)it->second->sd.release();  // curl closes its socket itself
        self->watches_.erase(it);
      }
      return 0;
    }
    // No exception may cross curl's C frames: a socket that cannot be watched fails the request.
    try {
      auto& w = self->watches_[s];
      if (!w) w = std::make_shared<Watch>(asio::posix::stream_descriptor(self->strand_, s));
      w->what = what;
      self->arm(s, w);
      return 0;
    } catch (const std::exception&) {
      if (auto it = self->watches_.find(s); it != self->watches_.end()) {
        if (it->second) (void)it->second->sd.release();
        self->watches_.erase(it);
      }
      return -1;
    }
  }

  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Multi*>(user);
    self->timer_.cancel();
    if (ms < 0) return 0;
    // Even a time-out of 0 goes through the timer: curl may not be called from its callbacks.
    try {
      self->timer_.expires_after(std::chrono::milliseconds(ms));
      self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    } catch (const std::exception&) {
      return -1;
    }
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    auto wake = [multi = weak_from_this(), s, weak = std::weak_ptr<Watch>(w)](bool in) {
      return [multi, s, weak, in](boost::system::error_code ec) {
        auto watch = weak.lock();
        auto self = multi.lock();
        if (!watch || !self) return;
        (in ? watch->reading : watch->writing) = false;
        if (ec || !self->multi_) return;
        const int wanted = in ? CURL_POLL_IN : CURL_POLL_OUT;
        if (watch->what & wanted) self->act(s, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (auto it = self->watches_.find(s); it != self->watches_.end() && it->second == watch)
          self->arm(s, watch);
      };
    };
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read, wake(true));
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write, wake(false));
    }
  }

  void act(curl_socket_t s, int mask) {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, mask, &running);
    int left = 0;
    while (multi_) {
      CURLMsg* m = curl_multi_info_read(multi_, &left);
      if (!m) break;
      if (m->msg == CURLMSG_DONE && on_done) on_done(m->easy_handle, m->data.result);
    }
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

class Pending;

// The multi handles of the clients on one io context; they end with it.
class Hub : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Hub(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<Multi> multi_for(const std::shared_ptr<const void>& client,
                                   const runtime::Executor& ex) {
    std::lock_guard lock(mutex_);
    for (auto it = multis_.begin(); it != multis_.end();) {
      if (it->first.expired()) {
        std::shared_ptr<Multi> gone = std::move(it->second);
        it = multis_.erase(it);
        Multi::Strand strand = gone->strand();
        asio::post(strand, [gone] { gone->close(); });
      } else if (!it->first.owner_before(client) && !client.owner_before(it->first)) {
        return it->second;
      } else {
        ++it;
      }
    }
    if (shut_) return nullptr;
    auto multi = std::make_shared<Multi>(asio::make_strand(ex));
    multis_.emplace_back(client, multi);
    return multi;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    shut_ = true;
    for (auto& [client, multi] : multis_)
      multi->close();
    multis_.clear();
  }

  std::mutex mutex_;
  bool shut_ = false;
  std::vector<std::pair<std::weak_ptr<const void>, std::shared_ptr<Multi>>> multis_;
};

// One awaited request on its client's multi handle; runs on the handle's strand. The transfer is
// removed from the handle when it ends, when the awaiting side cancels it and when it goes away,
// so none of its callbacks runs after that.
class Pending : public std::enable_shared_from_this<Pending> {
 public:
  Pending(std::shared_ptr<Multi> multi, Request request, ResponseHandlers handlers)
      : multi_(std::move(multi)), done_(multi_->strand()) {
    easy_.request = std::move(request);
    easy_.handlers = std::move(handlers);
    done_.expires_at(asio::steady_timer::time_point::max());
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { stop(); }

  runtime::Task<Status> run(const ClientOptions& options) {
    if (auto ok = configure(easy_, options); !ok) co_return ok;
    CURL* c = easy_.curl.get();
    curl_easy_setopt(c, CURLOPT_PRIVATE, this);
    if (easy_.handlers.full && easy_.handlers.room) {
      easy_.t.pause = [self = weak_from_this()] {
        if (auto p = self.lock()) p->resume_when_room();
      };
    }
    if (!multi_->on_done) {
      multi_->on_done = [](CURL* easy, CURLcode rc) {
        char* owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        if (owner) reinterpret_cast<Pending*>(owner)->finish(rc);
      };
    }
    if (!multi_->add(c)) co_return fail("cannot start an HTTP request");
    added_ = true;
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!finished_) {
      boost::system::error_code ec;
      auto wait = done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(wait);
      if (!finished_ && cs.cancelled() != asio::cancellation_type::none) {
        stop();
        co_return fail("cancelled");
      }
    }
    stop();
    co_return easy_.outcome(result_);
  }

 private:
  void finish(CURLcode rc) {
    result_ = rc;
    stop();
    done_.cancel();
  }

  // A paused body goes on once the handler's consumer has room again. Called from curl's write
  // callback, before curl has taken the pause: the wait starts after the callback has returned,
  // as a resumption before that would be lost and the transfer stay paused.
  void resume_when_room() {
    asio::post(multi_->strand(), [self = shared_from_this()] {
      auto room = self->easy_.handlers.room;
      asio::co_spawn(
          self->multi_->strand(),
          [self, room]() -> runtime::Task<void> {
            co_await room();
            if (self->added_) curl_easy_pause(self->easy_.curl.get(), CURLPAUSE_CONT);
          },
          asio::detached);
    });
  }

  void stop() {
    finished_ = true;
    if (added_) {
      added_ = false;
      multi_->remove(easy_.curl.get());
    }
  }

  std::shared_ptr<Multi> multi_;
  asio::steady_timer done_;  // never expires; cancelled when the transfer is done
  Easy easy_;
  bool added_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Status Client::send(const Request& request, const ResponseHandlers& handlers) const {
  Easy e;
  e.request = request;
  e.handlers = handlers;
  if (auto ok = configure(e, options_); !ok) return ok;
  return e.outcome(curl_easy_perform(e.curl.get()));
}

runtime::Task<Status> Client::request(Request request, ResponseHandlers handlers) const {
  auto ex = co_await asio::this_coro::executor;
  // The handle gets a strand of its own on the io context, never inside the first caller's.
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (auto* io = ex.target<asio::io_context::executor_type>())
    ex = *io;
  else if (auto* strand = ex.target<IoStrand>())
    ex = strand->get_inner_executor();
  auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  auto multi = asio::use_service<Hub>(ctx).multi_for(identity_, ex);
  if (!multi) co_return fail("cannot start an HTTP request");
  auto pending = std::make_shared<Pending>(multi, std::move(request), std::move(handlers));
  // The client's options outlive the request: the caller holds the client while it awaits.
  auto op = runtime::run_on(multi->strand(), pending->run(options_));
  auto sent = co_await std::move(op);
  co_return sent;
}

runtime::Task<Status> Client::fetch(std::string url, ResponseHandlers handlers) const {
  Request request;
  request.url = std::move(url);
  auto op = this->request(std::move(request), std::move(handlers));
  auto sent = co_await std::move(op);
  co_return sent;
}

std::optional<Url> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  Url url;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  auto whole = part(CURLUPART_URL);
  if (!scheme || !host || host->empty() || !whole) return std::nullopt;
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  url.scheme = lower(*scheme);
  url.host = lower(*host);
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT))
    url.port = static_cast<unsigned>(std::stoul(*port));
  url.user = part(CURLUPART_USER).value_or("");
  url.has_password = part(CURLUPART_PASSWORD).has_value();
  url.path = part(CURLUPART_PATH).value_or("/");
  url.text = *whole;
  return url;
}

std::string http_base_url(std::string_view server_url) {
  std::string_view scheme = "http";
  std::string_view rest = server_url;
  for (auto [prefix, as] : {std::pair<std::string_view, std::string_view>{"wss://", "https"},
                            {"https://", "https"},
                            {"ws://", "http"},
                            {"http://", "http"}}) {
    if (server_url.substr(0, prefix.size()) == prefix) {
      scheme = as;
      rest = server_url.substr(prefix.size());
      break;
    }
  }
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(scheme) + "://" + std::string(rest);
}

std::string status_line(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace velmora::http
