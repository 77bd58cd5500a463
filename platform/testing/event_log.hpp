// Test support: what a double saw, from any thread, with bounded waits on its arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::testing {

template <class T>
class EventLog {
 public:
  // Appends `event` and wakes the waiters; returns how many events the log holds now. The waiters
  // are woken under the lock, so a waiter may destroy the log as soon as its wait ends, while the
  // pushing thread (one the test does not join) is still returning.
  std::size_t push(T event) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(event));
    arrived_.notify_all();
    return events_.size();
  }

  // Waits at most `limit` until `pred(events)` holds; true when it does.
  template <class Pred>
  bool wait_for(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(m_);
    return arrived_.wait_for(lock, limit, [&] { return pred(std::as_const(events_)); });
  }
  // Waits at most `limit` until the log holds at least `n` events.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    return wait_for(limit, [n](const std::vector<T>& events) { return events.size() >= n; });
  }

  std::vector<T> snapshot() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // The events so far; the log starts empty again.
  std::vector<T> take() {
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return events_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable arrived_;
  std::vector<T> events_;
};

}  // namespace velmora::testing
