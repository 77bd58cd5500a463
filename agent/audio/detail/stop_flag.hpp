// The flag that ends a pipeline's threads, with sleeps that end early when it is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace velmora::audio::detail {

class StopFlag {
 public:
  using SteadyClock = std::chrono::steady_clock;

  void set() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }
  bool is_set() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // Sleeps until `deadline`; true when the flag was set meanwhile (or before).
  bool sleep_until(SteadyClock::time_point deadline) {
    return wait_until(deadline, [] { return false; });
  }
  bool sleep_for(SteadyClock::duration d) { return sleep_until(SteadyClock::now() + d); }

  // Sleeps until `deadline`, the flag, or `ready()` (checked under the flag's lock) holds; true
  // when the flag is set.
  template <class Pred>
  bool wait_until(SteadyClock::time_point deadline, Pred ready) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [&] { return is_set() || ready(); });
    return is_set();
  }

  // Runs `change` under the flag's lock and wakes the sleepers, for state that wait_until reads.
  template <class Fn>
  void notify(Fn&& change) {
    {
      std::lock_guard lock(mutex_);
      std::forward<Fn>(change)();
    }
    wake_.notify_all();
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace velmora::audio::detail
