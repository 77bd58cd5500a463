/*
 * Wraps channels and wake-up signals in plain functions that the agent state can call without
 * waiting; an offering function returns false when the message was not taken.
 */
#include "agent/context/queues.hpp"

#include <memory>

namespace velmora::context {

state::ServerLinkSend offer_to(ServerLinkSender link) {
  auto tx = std::make_shared<ServerLinkSender>(std::move(link));
  return [tx](protocol::AgentToServer m) { return tx->try_send(std::move(m)).has_value(); };
}

void AgentSignals::wire(state::StateServices& services) {
  // Each hook holds a strong reference, so the signals live as long as any hook does.
  auto self = shared_from_this();
  services.notify_reconnect = [self] { self->reconnect.notify(); };
  services.notify_devices_changed = [self] { self->devices_changed.notify(); };
  services.notify_watch_lists_changed = [self] { self->watch_lists_changed.notify(); };
  services.notify_ui_changed = [self] { self->ui_changed.notify(); };
}

ControlQueue make_control_queue() {
  runtime::Channel<state::HostCommand> ch(state::kControlQueueCapacity);
  // Copies of the function share this one sender, so the queue closes when the last copy goes.
  auto tx = std::make_shared<runtime::Sender<state::HostCommand>>(std::move(ch.sender));
  return {[tx](state::HostCommand c) { return tx->try_send(std::move(c)).has_value(); },
          std::move(ch.receiver)};
}

}  // namespace velmora::context
