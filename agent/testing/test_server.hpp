// A real signalling server for tests: WebSocket on 127.0.0.1, over TLS with a test CA (or plain),
// running on its own thread. It records every text message the agent sends and can be told how
// to behave at the upgrade and at registration, and to push any message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/testing/test_pki.hpp"

namespace velmora::agent_testing {

class TestSignalServer {
 public:
  enum class Upgrade {
    Accept,       // completes the upgrade and serves
    NeverAnswer,  // takes the TCP (and TLS) connection, never answers the upgrade request
    Refuse404,    // answers the upgrade request with 404
    CloseAfter,   // completes the upgrade and closes at once
    SilentAfter,  // completes the upgrade, then never reads or sends again (no pongs)
  };

  // What the server sends when it receives "register".
  struct Registration {
    std::vector<std::string> before;    // texts sent before the answer (garbage, other messages)
    std::optional<std::string> answer;  // nothing: never answers
    std::vector<std::string> after;
  };

  // The key the server answers "registered" with unless told otherwise (32 bytes, Base64).
  static constexpr std::string_view kServerKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

  struct Options {
    std::optional<TestPki> tls;  // nothing: plain ws://
    Upgrade upgrade = Upgrade::Accept;
    Registration registration{{}, registered(kServerKey), {}};
  };

  explicit TestSignalServer(Options options);
  ~TestSignalServer();
  TestSignalServer(const TestSignalServer&) = delete;
  TestSignalServer& operator=(const TestSignalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://127.0.0.1:{port}/ws/agent" (or ws://).
  std::string url(std::string_view path = "/ws/agent") const;

  // Changes apply to connections accepted afterwards.
  void set_upgrade(Upgrade u);
  void set_registration(Registration r);

  // Sends a text message on the newest open connection; false when there is none.
  bool push(std::string text);
  // Sends a close frame on every open connection.
  void close_connections();

  // Every text message received so far, on all connections, in order.
  std::vector<std::string> received() const;
  // Waits until at least `n` messages were received (a 10 s safety cap fails the wait).
  std::vector<std::string> wait_received(std::size_t n) const;
  // Connections accepted so far (TCP).
  std::size_t connections() const;
  bool wait_connections(std::size_t n) const;

  static std::string registered(std::string_view server_public_key);
  static std::string error(std::string_view reason);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::agent_testing
