// The hand-over between the desktop agent and the login-screen agent.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/runtime/runtime.hpp"
#include "platform/console.hpp"

namespace velmora::state {
class AgentState;
}

namespace velmora::runtime {

// True when a login-screen agent serves this device; never inside the login-screen agent itself.
bool login_screen_agent_active(
    const state::AgentState& state,
    const std::filesystem::path& marker_folder = platform::runtime_folder());

// Offers the hand-over command to every session and, when one took it, gives them 800 ms.
Task<void> hand_over_sessions(std::shared_ptr<state::AgentState> state);

}  // namespace velmora::runtime
