// One connection of the agent to the signalling server after registration: serve the server's
// messages and send the agent's own traffic until the connection ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/context/agent_context.hpp"
#include "agent/signal_client/ws_client.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/tls/tls.hpp"
#include "base/error.hpp"

namespace velmora::signal_client {

// Connects, registers and runs the connection on a strand of its own. Success when it ended in an
// orderly way.
runtime::Task<Status> signal_loop(state::Connection connection,
                                  std::optional<std::string> enrollment_token,
                                  std::shared_ptr<const context::AgentContext> ctx,
                                  std::shared_ptr<tls::TlsConfig> tls, WsTimings timings = {});

// Runs a registered connection until it ends; to be awaited on the strand the socket was opened
// on. Each accepted session is started on a new strand of `sessions_ex`.
runtime::Task<Status> serve_connection(std::shared_ptr<TextLink> socket,
                                       std::shared_ptr<const context::AgentContext> ctx,
                                       std::string server_url, runtime::Executor sessions_ex);

}  // namespace velmora::signal_client
