/*
 * Wakes receivers when their shared state stops. Each receiver registers its own Notify weakly,
 * and one mutex orders registration against stopping, so a receiver created late is notified at
 * once.
 */
#include "sas/stop.hpp"

namespace velmora::sas {

void detail::StopState::stop() {
  std::vector<std::shared_ptr<runtime::Notify>> wake;
  {
    std::lock_guard lock(m);
    if (stopped) return;
    stopped = true;
    for (auto& w : watchers)
      if (auto n = w.lock()) wake.push_back(std::move(n));
    watchers.clear();
  }
  // Notified outside the lock, since a woken receiver takes the same mutex in stopped().
  for (auto& n : wake)
    n->notify();
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> state)
    : state_(std::move(state)), notify_(std::make_shared<runtime::Notify>()) {
  std::lock_guard lock(state_->m);
  if (state_->stopped)
    notify_->notify();
  else
    state_->watchers.push_back(notify_);
}

bool StopReceiver::stopped() const {
  std::lock_guard lock(state_->m);
  return state_->stopped;
}

runtime::Task<void> StopReceiver::wait() {
  while (!stopped())
    co_await notify_->wait();
}

StopReceiver StopReceiver::clone() const {
  return StopReceiver(state_);
}

}  // namespace velmora::sas
