/*
 * Tells from a marker kept per device id whether a login-screen agent is present, and pauses after
 * offering the hand-over only if a session took it.
 */
#include "agent/runtime/handover.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/state/agent_state.hpp"

namespace velmora::runtime {

bool login_screen_agent_active(const state::AgentState& state,
                               const std::filesystem::path& marker_folder) {
  // Comes first, or this agent's own marker would count as another's.
  if (state.login_screen_mode()) return false;
  return platform::console_agent_marker_exists(marker_folder, state.identity().device_id);
}

Task<void> hand_over_sessions(std::shared_ptr<state::AgentState> state) {
  if (state->announce_handover() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(800));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora::runtime
