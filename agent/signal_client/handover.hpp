// Hand-over between the desktop agent and the login-screen agent.
#pragma once

#include "agent/context/agent_context.hpp"

namespace velmora::signal_client {

// True when a login-screen agent serves this device (never inside the login-screen agent).
bool login_screen_agent_active(const context::AgentContext& ctx);

// Tells every registered session that the device is handed over; waits 800 ms when one took it.
runtime::Task<void> hand_over_sessions(const context::AgentContext& ctx);

}  // namespace velmora::signal_client
