// The signalling task: keeps the device connected to the signalling server for the life of the
// agent, waiting between attempts and stepping aside while a login-screen agent serves it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/context/agent_context.hpp"
#include "agent/signal_client/ws_client.hpp"
#include "agent/tls/tls.hpp"

namespace velmora::signal_client {

// Runs signal_loop again and again; never ends (cancel the task to stop it).
runtime::Task<void> signal_task(std::shared_ptr<const context::AgentContext> ctx,
                                std::optional<std::string> enrollment_token,
                                std::shared_ptr<tls::TlsConfig> tls, WsTimings timings = {});

}  // namespace velmora::signal_client
