#include "agent/state/server_connection.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace velmora::state {

Status remember_connection(const std::filesystem::path& path, AgentConfig& config,
                           const std::string& server_url, const std::string& access_token) {
  if (config.server_url == server_url && config.access_token == access_token) return {};
  AgentConfig copy = config;
  copy.server_url = server_url;
  copy.access_token = access_token;
  if (auto saved = save_config(path, copy); !saved) return saved;
  config = std::move(copy);
  return {};
}

void ServerConnection::init_connection(Connection c) {
  std::lock_guard lock(connection_mu_);
  connection_ = std::move(c);
}

Connection ServerConnection::connection() const {
  std::lock_guard lock(connection_mu_);
  return connection_;
}

void ServerConnection::apply_connection(Connection c) {
  {
    std::lock_guard lock(connection_mu_);
    connection_ = std::move(c);
  }
  if (hooks_.notify_reconnect) hooks_.notify_reconnect();
}

Status ServerConnection::set_connection(const std::string& server_url,
                                        std::optional<std::string> access_token) {
  bool blank = trim_white_space(server_url).empty();
  std::string address = blank ? std::string(kDefaultServerUrl) : server_url;
  std::string token;
  {
    auto change = config_.change();
    AgentConfig copy = change.live();
    if (!blank) {
      copy.server_url = server_url;
    } else {
      copy.server_url.reset();
      copy.access_token.reset();
    }
    if (access_token) copy.access_token = std::move(*access_token);
    token = copy.access_token.value_or("");
    if (auto saved = change.commit(std::move(copy)); !saved) return saved;
  }
  if (connection().from_command_line) return {};
  apply_connection(Connection{std::move(address), std::move(token), false});
  return {};
}

void ServerConnection::set_connection_status(protocol::ConnectionState state, std::string detail) {
  std::lock_guard lock(status_mu_);
  status_.state = state;
  status_.detail = std::move(detail);
}

protocol::ConnectionStatus ServerConnection::connection_status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void ServerConnection::set_server_link(std::optional<ServerLinkSend> link) {
  std::optional<ServerLinkSend> previous;
  {
    std::lock_guard lock(server_link_mu_);
    previous = std::exchange(server_link_, std::move(link));
  }
  // `previous` is released here, outside the lock.
}

Status ServerConnection::send_to_server(protocol::AgentToServer message) {
  std::optional<ServerLinkSend> link;
  {
    std::lock_guard lock(server_link_mu_);
    link = server_link_;
  }
  if (!link || !*link || !(*link)(std::move(message))) return fail("offline");
  return {};
}

bool ServerConnection::log_upload_enabled() const {
  return config_.read([](const AgentConfig& c) { return c.log_upload; });
}

Status ServerConnection::set_log_upload(bool on) {
  {
    auto change = config_.change();
    AgentConfig copy = change.live();
    copy.log_upload = on;
    if (auto saved = change.commit(std::move(copy)); !saved)
      return fail("cannot save the setting: {:#}", saved.error());
  }
  if (hooks_.switch_log_shipping) hooks_.switch_log_shipping(on);
  return {};
}

bool ServerConnection::autostart_off() const {
  return config_.read([](const AgentConfig& c) { return c.autostart_off; });
}

Status ServerConnection::set_autostart_off(bool off) {
  auto change = config_.change();
  if (change.live().autostart_off == off) return {};
  AgentConfig copy = change.live();
  copy.autostart_off = off;
  if (auto saved = change.commit(std::move(copy)); !saved)
    return fail("cannot save the setting: {:#}", saved.error());
  return {};
}

}  // namespace velmora::state
