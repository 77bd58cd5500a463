/*
 * Keeps the current server link behind a lock, connects state callbacks to wake-up signals and
 * builds the control queue.
 */
#include "agent/runtime/link.hpp"

#include <memory>

namespace velmora::runtime {

void ServerLinkSlot::set(std::optional<ServerLinkSender> link) {
  // Declared outside the locked block, so the replaced sender is destroyed after mu_ is released.
  std::optional<ServerLinkSender> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(link_, std::move(link));
  }
}

std::optional<ServerLinkSender> ServerLinkSlot::get() const {
  std::lock_guard lock(mu_);
  return link_;
}

Status ServerLinkSlot::send(protocol::AgentToServer message) const {
  // Sends on a copy, without holding mu_. A link that does not take the message also reads as
  // offline.
  auto link = get();
  if (!link || !link->try_send(std::move(message))) return fail("offline");
  return {};
}

// The callbacks capture this, so the signals must outlive their use.
void AgentSignals::wire(state::StateServices& services) {
  services.notify_reconnect = [this] { reconnect.notify(); };
  services.notify_devices_changed = [this] { devices_changed.notify(); };
  services.notify_watch_lists_changed = [this] { watch_lists_changed.notify(); };
  services.notify_ui_changed = [this] { ui_changed.notify(); };
}

ControlQueue make_control_queue() {
  Channel<state::HostCommand> ch(state::kControlQueueCapacity);
  auto tx = std::make_shared<Sender<state::HostCommand>>(std::move(ch.sender));
  return {[tx](state::HostCommand c) { return tx->try_send(std::move(c)).has_value(); },
          std::move(ch.receiver)};
}

}  // namespace velmora::runtime
