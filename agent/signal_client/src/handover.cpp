/*
 * Checks the console marker for this device's id, and announces a hand-over, pausing only if a
 * session took it.
 */
#include "agent/signal_client/handover.hpp"

#include <chrono>

namespace velmora::signal_client {

bool login_screen_agent_active(const context::AgentContext& ctx) {
  if (ctx.state->login_screen_mode()) return false;
  const auto& probe = ctx.console.console_agent_marker_exists;
  // An unset probe yields false, so no login-screen agent is assumed.
  return probe && probe(ctx.state->identity().device_id);
}

runtime::Task<void> hand_over_sessions(const context::AgentContext& ctx) {
  if (ctx.state->announce_handover() == 0) co_return;
  auto wait = runtime::sleep(*ctx.clock, std::chrono::milliseconds(800));
  co_await std::move(wait);
}

}  // namespace velmora::signal_client
