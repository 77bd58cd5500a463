// The signalling WebSocket client: Beast over TLS (plain TCP only towards a loopback host).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http/address.hpp"
#include "agent/tls/tls.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace velmora::signal_client {

struct WsTimings {
  // Bounds name resolution, TCP connect, TLS handshake and the upgrade together.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  // A connection on which nothing at all was received for this long is closed.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(45);
};

struct WsUrl {
  bool tls = true;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};

// Reads a "ws://" or "wss://" address (scheme in any letter case).
Result<WsUrl> parse_ws_url(std::string_view url);

// 127.0.0.0/8, ::1 or "localhost": the same hosts plain http may reach.
using http::is_loopback_host;

// The text messages of a registered connection to the server: the WebSocket client, or an end
// of the same shape that a test or fuzzer drives itself.
class TextLink {
 public:
  virtual ~TextLink() = default;
  virtual runtime::Task<Status> write_text(std::string text) = 0;
  // The next text message; nothing at an orderly end.
  virtual runtime::Task<Result<std::optional<std::string>>> read_text() = 0;
  virtual runtime::Task<void> close() = 0;
};

// One open connection. Every call must come from the executor connect() ran on (a strand), and
// at most one read and one write may be in progress at a time.
class WsClient final : public TextLink {
 public:
  ~WsClient() override;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens `url`. Errors read "connect {url}: timed out" when the deadline passed first, else
  // "connect {url}: " and the cause. A "ws://" address is refused unless its host is loopback:
  // the device secret must not cross a network in the clear.
  static runtime::Task<Result<std::unique_ptr<WsClient>>> connect(
      std::string url, std::shared_ptr<tls::TlsConfig> tls, WsTimings timings = {});

  // Writes one text message.
  runtime::Task<Status> write_text(std::string text) override;

  // The next text message; nothing at an orderly end (a close frame or the end of the stream).
  // Binary messages are skipped; ping, pong and close frames are answered by the client itself.
  runtime::Task<Result<std::optional<std::string>>> read_text() override;

  // Sends a close frame (best effort) and shuts the connection.
  runtime::Task<void> close() override;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::signal_client
