// The server connection as the rest of the agent sees it: the live address and token, the
// status shown on the host pages, the sending end of the current connection's outgoing queue,
// and the two owner switches stored beside them in agent.json. Each has a lock of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/state/live_config.hpp"
#include "base/error.hpp"
#include "protocol/agent_to_server.hpp"
#include "protocol/ui.hpp"

namespace velmora::state {

// The built-in signalling server address, a build setting.
#ifndef VELMORA_DEFAULT_SERVER_URL
#define VELMORA_DEFAULT_SERVER_URL "wss://connect.velmora.net/ws/agent"
#endif
inline constexpr std::string_view kDefaultServerUrl = VELMORA_DEFAULT_SERVER_URL;

struct Connection {
  std::string server_url;
  std::string access_token;  // empty: none
  bool from_command_line = false;
  bool operator==(const Connection&) const = default;
};

// The sending end of the current server connection's outgoing queue (room for 64 messages):
// offers a message without waiting and answers false when the queue is full or closed.
using ServerLinkSend = std::function<bool(protocol::AgentToServer)>;

// Stores a server address and token given at start in the loaded record, before the state exists.
Status remember_connection(const std::filesystem::path& path, AgentConfig& config,
                           const std::string& server_url, const std::string& access_token);

// What the server connection calls elsewhere. An empty hook does nothing.
struct ConnectionHooks {
  // Wakes the signalling task: a new connection is in force.
  std::function<void()> notify_reconnect;
  std::function<void(bool on)> switch_log_shipping;
};

class ServerConnection {
 public:
  ServerConnection(LiveConfig& config, std::string server_url, ConnectionHooks hooks)
      : config_(config), hooks_(std::move(hooks)), connection_{std::move(server_url), "", false} {}

  void init_connection(Connection c);
  Connection connection() const;
  // Puts `c` in force and wakes the signalling task.
  void apply_connection(Connection c);
  Status set_connection(const std::string& server_url, std::optional<std::string> access_token);

  void set_connection_status(protocol::ConnectionState state, std::string detail);
  protocol::ConnectionStatus connection_status() const;

  void set_server_link(std::optional<ServerLinkSend> link);
  // Queues a message on the current server connection without waiting; "offline" when there is
  // none or its queue is full.
  Status send_to_server(protocol::AgentToServer message);

  bool log_upload_enabled() const;
  Status set_log_upload(bool on);
  bool autostart_off() const;
  Status set_autostart_off(bool off);

 private:
  LiveConfig& config_;
  const ConnectionHooks hooks_;
  mutable std::mutex connection_mu_;
  Connection connection_;
  mutable std::mutex status_mu_;
  protocol::ConnectionStatus status_;
  mutable std::mutex server_link_mu_;
  std::optional<ServerLinkSend> server_link_;
};

}  // namespace velmora::state
