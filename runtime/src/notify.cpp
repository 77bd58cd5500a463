/*
 * Hands a wake-up to the longest-waiting waiter, or else stores it as one permit and calls the
 * watchers, which compete for it through try_take(). Completions and watcher callbacks run only
 * after the mutex is released.
 */
#include "runtime/notify.hpp"

#include <vector>

#include <boost/asio/error.hpp>

namespace velmora::runtime {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify() {
  std::unique_lock lock(state_->m);
  if (!state_->waiters.empty()) {
    auto done = std::move(state_->waiters.front().done);
    state_->waiters.pop_front();
    lock.unlock();
    done({});
    return;
  }
  state_->permit = true;
  std::vector<std::function<void()>> wake;
  // Copied so the callbacks can call back into this object without deadlock; one may therefore
  // still run just after unwatch() has returned.
  for (auto& [id, w] : state_->watchers)
    wake.push_back(w);
  lock.unlock();
  for (auto& w : wake)
    w();
}

bool Notify::try_take() {
  std::lock_guard lock(state_->m);
  return std::exchange(state_->permit, false);
}

boost::asio::awaitable<void> Notify::wait() {
  auto op = async_wait(boost::asio::use_awaitable);
  co_await std::move(op);
}

std::uint64_t Notify::watch(std::function<void()> wake) {
  std::lock_guard lock(state_->m);
  auto id = state_->next_id++;
  state_->watchers.emplace(id, std::move(wake));
  return id;
}

void Notify::unwatch(std::uint64_t id) {
  std::lock_guard lock(state_->m);
  state_->watchers.erase(id);
}

void Notify::State::cancel(std::uint64_t id) {
  std::unique_lock lock(m);
  // No match means notify() already removed the waiter: the cancel does nothing and that wake-up
  // stands.
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id != id) continue;
    auto done = std::move(it->done);
    waiters.erase(it);
    lock.unlock();
    done(boost::asio::error::operation_aborted);
    return;
  }
}

}  // namespace velmora::runtime
