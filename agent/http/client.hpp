// The agent's HTTP client (libcurl): TLS verified against the system roots plus an optional CA
// file, proxies from the environment for remote hosts only (never for a loopback host), a
// connect limit, a limit on silence while reading, an optional limit on the whole
// request, and no redirects (a 3xx answer is handed over like any other). Awaited requests wait
// on the io context through curl's multi interface and hold no thread while they wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace velmora::http {

struct ClientOptions {
  std::optional<std::filesystem::path> ca_file;  // added to the system roots
  // The CA file's certificates: read once by create(), so that what the requests trust is what
  // was there then (a later change of the file, or of a link to it, changes nothing).
  std::optional<std::string> ca_pem{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The longest time without a received byte before the request fails.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // The longest time from sending until the whole reply has been read; none: no such limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
};

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // none when the response states none
};

// The callbacks of one request; each runs on the calling thread (an awaited request: on a strand
// of its own, one at a time). Returning false from on_head or on_body, or true from cancelled,
// stops the request, which then fails. cancelled is asked at least once a second.
struct ResponseHandlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::span<const std::uint8_t>)> on_body;
  std::function<bool()> cancelled;
  // Pacing for a consumer slower than the network (awaited requests only): while full() answers
  // true the piece waits and reading stops, until the task room() makes has ended.
  std::function<bool()> full;
  std::function<runtime::Task<void>()> room;
};

// One request: GET without a body, or POST with one.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // A limit on the whole request, on top of the client's connect and read limits; replaces the
  // client's own total limit. Header values are never logged by the client.
  std::optional<std::chrono::milliseconds> total_timeout{};
  bool https_only = false;  // refuses plain http
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options);

  // A blocking GET without headers or body of its own; the error is the client's description.
  Status get(const std::string& url, const ResponseHandlers& handlers) const;
  // A blocking request; the error is the client's description.
  Status send(const Request& request, const ResponseHandlers& handlers) const;
  // The same request awaited on the caller's executor without holding a thread while it waits;
  // the client's requests on one io context share one multi handle, and with it connections,
  // resolved names and the CA store. A cancelled await ends the request. The client must
  // outlive the request.
  runtime::Task<Status> request(Request request, ResponseHandlers handlers) const;
  // An awaited GET without headers or body of its own.
  runtime::Task<Status> fetch(std::string url, ResponseHandlers handlers) const;

  const ClientOptions& options() const { return options_; }

  explicit Client(ClientOptions options) : options_(std::move(options)) {}

 private:
  ClientOptions options_;
  std::shared_ptr<const void> identity_ = std::make_shared<int>();  // names its multi handles
};

// A parsed absolute URL (libcurl's parser); `text` is its normal form.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case
  unsigned port = 0;   // the scheme's default when none is given
  std::string user;
  bool has_password = false;
  std::string path;
  std::string text;
};
std::optional<Url> parse_url(const std::string& text);

// The origin of a server address: "https://" for wss and https, "http://" for ws, http and any
// other text (which then counts as the rest), followed by the host and port. User information
// ("user:pass@") is left out, so it is never sent as credentials.
std::string http_base_url(std::string_view server_url);

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_line(long status);

}  // namespace velmora::http
