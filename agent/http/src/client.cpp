#include "agent/http/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <string_view>

namespace velmora::http {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  const ResponseHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool head_seen = false;
  long status = 0;
  bool stopped = false;
};

// Adds the CA file's certificates to the store curl built from the system roots.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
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
  if (options.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*options.ca_file, ec))
      return fail("read CA certificate {}: not a readable file", options.ca_file->string());
  }
  return std::make_shared<Client>(std::move(options));
}

Status Client::get(const std::string& url, const ResponseHandlers& handlers) const {
  Request request;
  request.url = url;
  return send(request, handlers);
}

Status Client::send(const Request& request, const ResponseHandlers& handlers) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start an HTTP request");
  CURL* c = curl.get();
  Transfer t{&handlers, c};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Credentials go only where a request names them: never from the address or ~/.netrc.
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // A name without a value removes a header curl would add itself.
    const std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    if (!more) return fail("cannot start an HTTP request");
    (void)headers.release();
    headers.reset(more);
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
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (auto total = request.total_timeout ? request.total_timeout : options_.total_timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Silence longer than the read limit (less than one byte a second) ends the request.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>((options_.read_timeout.count() + 999) / 1000));
  if (options_.ca_file) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_ca_file);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*options_.ca_file);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    if (!deliver_head(t)) return fail("stopped");
    return {};
  }
  if (t.stopped) return fail("stopped");
  if (errbuf[0]) return fail("{}", std::string_view(errbuf));
  return fail("{}", curl_easy_strerror(rc));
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
