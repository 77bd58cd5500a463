// Waiting on a runtime queue from a plain thread, with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>

#include "runtime/channel.hpp"

namespace velmora::desktop {

// Owns the receiving end of a queue and waits on it with a condition variable. wake() ends a
// wait early from elsewhere (other sources of the same thread's loop).
template <class T>
class BlockingReceiver {
 public:
  explicit BlockingReceiver(runtime::Receiver<T> rx)
      : rx_(std::move(rx)), wake_(std::make_shared<Wake>()) {
    rx_.watch([w = wake_] { w->set(); });
  }
  ~BlockingReceiver() { rx_.unwatch(); }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;

  // The next message; Empty when `limit` passed (or wake() was called) first, Closed when every
  // sender is gone and nothing is left.
  std::expected<T, runtime::RecvError> recv_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      wake_->clear();
      auto r = rx_.try_recv();
      if (r || r.error() == runtime::RecvError::Closed) return r;
      if (!wake_->wait_until(deadline)) return r;
      if (wake_->external.exchange(false)) return std::unexpected(runtime::RecvError::Empty);
    }
  }

  // Makes the current or next wait return Empty at once.
  std::function<void()> waker() const {
    return [w = wake_] {
      w->external = true;
      w->set();
    };
  }

 private:
  struct Wake {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    std::atomic<bool> external{false};
    void set() {
      {
        std::lock_guard lock(m);
        flag = true;
      }
      cv.notify_one();
    }
    void clear() {
      std::lock_guard lock(m);
      flag = false;
    }
    // False when the deadline passed without a wake-up.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(m);
      return cv.wait_until(lock, deadline, [&] { return flag; });
    }
  };

  runtime::Receiver<T> rx_;
  std::shared_ptr<Wake> wake_;
};

}  // namespace velmora::desktop
