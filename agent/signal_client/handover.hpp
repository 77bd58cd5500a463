// Hand-over between the desktop agent and the login-screen agent.
#pragma once

#include "agent/link/agent_context.hpp"

namespace velmora::runtime {

// True when a login-screen agent serves this device (never inside the login-screen agent).
bool login_screen_agent_active(const AgentContext& ctx);

// Tells every registered session that the device is handed over; waits 800 ms when one took it.
Task<void> hand_over_sessions(const AgentContext& ctx);

}  // namespace velmora::runtime
