#include "agent/signal_client/handover.hpp"

#include <chrono>

namespace velmora::runtime {

bool login_screen_agent_active(const AgentContext& ctx) {
  if (ctx.state->login_screen_mode()) return false;
  const auto& probe = ctx.console.console_agent_marker_exists;
  return probe && probe(ctx.state->identity().device_id);
}

Task<void> hand_over_sessions(const AgentContext& ctx) {
  if (ctx.state->announce_handover() == 0) co_return;
  auto wait = sleep(*ctx.clock, std::chrono::milliseconds(800));
  co_await std::move(wait);
}

}  // namespace velmora::runtime
