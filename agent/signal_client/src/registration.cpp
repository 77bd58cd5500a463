/*
 * Performs the registration exchange on a new WebSocket: connect, send the identity, then read
 * until the server accepts or refuses. The server key is pinned before the state is set to
 * connected, so a changed key or a failed save never shows as a connection. On an early return the
 * local owner `ws` destroys the socket; on success it passes to the caller.
 */
#include "agent/signal_client/registration.hpp"

#include <variant>

#include "platform/log.hpp"
#include "protocol/agent_to_server.hpp"
#include "protocol/signal.hpp"

namespace velmora::signal_client {

namespace {
constexpr std::string_view kTarget = "agent::signal_client";
}

runtime::Task<Result<std::unique_ptr<WsClient>>> connect_and_register(
    const state::Connection& connection, const std::optional<std::string>& enroll_token,
    state::AgentState& state, runtime::asio::thread_pool& pool, std::shared_ptr<tls::TlsConfig> tls,
    WsTimings timings, std::optional<protocol::SysInfo> sysinfo) {
  auto connect_op = WsClient::connect(connection.server_url, std::move(tls), timings);
  auto opened = co_await std::move(connect_op);
  if (!opened) co_return std::unexpected(opened.error());
  std::unique_ptr<WsClient> ws = std::move(*opened);

  protocol::AgentToServer::Register reg;
  reg.device_id = state.identity().device_id;
  reg.device_secret = state.identity().device_secret;
  reg.access_token = connection.access_token;
  // The enrollment token is sent only while no server key is pinned, so a device that has pinned
  // one registers with its identity and access token alone.
  if (!state.pinned_server_key()) reg.enrollment_token = enroll_token;
  reg.sysinfo = std::move(sysinfo);
  std::string text;
  protocol::AgentToServer{std::move(reg)}.serialize(text);
  auto write_op = ws->write_text(std::move(text));
  auto written = co_await std::move(write_op);
  if (!written) co_return std::unexpected(written.error());

  for (;;) {
    auto read_op = ws->read_text();
    auto frame = co_await std::move(read_op);
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) co_return fail("closed before registration");
    auto msg = protocol::ServerToAgent::deserialize(**frame);
    // Unlike later in the connection, an unreadable message ends the attempt here.
    if (!msg) co_return std::unexpected(msg.error());
    if (auto* err = std::get_if<protocol::ServerToAgent::ServerError>(&msg->value))
      co_return fail("registration rejected: {}", err->reason);
    auto* registered = std::get_if<protocol::ServerToAgent::Registered>(&msg->value);
    // Other valid messages before the answer are skipped, not kept for later.
    if (!registered) continue;
    // Pinning may write agent.json: that is blocking work.
    auto pin = [&state, key = registered->server_public_key, url = connection.server_url] {
      return state.pin_server_key(key, url);
    };
    auto pin_op = runtime::run_blocking(pool, std::move(pin), "pin server key");
    auto pinned = co_await std::move(pin_op);
    // The first check covers the pool task, the second the pinning itself.
    if (!pinned) co_return std::unexpected(pinned.error());
    if (!*pinned) co_return std::unexpected(pinned->error());
    break;
  }
  log::info(kTarget, "registered with server; device_id={}", state.identity().device_id);
  state.set_connection_status(protocol::ConnectionState::Connected, connection.server_url);
  co_return std::move(ws);
}

}  // namespace velmora::signal_client
