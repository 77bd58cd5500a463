// Registration on one connection to the signalling server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/signal_client/ws_client.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/tls/tls.hpp"
#include "protocol/records.hpp"
#include "runtime/runtime.hpp"

namespace velmora::signal_client {

// Opens the WebSocket (within the connect time), sends "register" and reads until the server
// answers. On "registered" the server key is pinned (on `pool`), the line "registered with server"
// is logged and the status becomes "connected"; the open connection is returned. Errors: the
// connect errors of WsClient, "closed before registration", "registration rejected: {reason}", the
// parse error of an unreadable message, "server key changed" or "cannot save config".
runtime::Task<Result<std::unique_ptr<WsClient>>> connect_and_register(
    const state::Connection& connection, const std::optional<std::string>& enroll_token,
    state::AgentState& state, runtime::asio::thread_pool& pool, std::shared_ptr<tls::TlsConfig> tls,
    WsTimings timings, std::optional<protocol::SysInfo> sysinfo);

}  // namespace velmora::signal_client
