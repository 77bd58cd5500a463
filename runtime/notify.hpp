// A wake-up signal that keeps one pending wake-up when nobody waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/completion.hpp"

namespace velmora::runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter; with nobody waiting, stores the wake-up (at most one is kept).
  void notify();

  // Takes a stored wake-up without waiting; true when there was one.
  bool try_take();

  // Waits for a wake-up (or takes the stored one at once). Cancellable.
  boost::asio::awaitable<void> wait();

  // Low-level form of wait() for any completion token; signature void(error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->m);
          if (state->permit) {
            state->permit = false;
            lock.unlock();
            detail::make_completion(std::move(handler))({});
            return;
          }
          auto id = state->next_id++;
          detail::on_cancel(handler, state, id);
          state->waiters.push_back({id, detail::make_completion(std::move(handler))});
        },
        token);
  }

  // Calls `wake` whenever a wake-up is stored, until unwatch(); used by select().
  std::uint64_t watch(std::function<void()> wake);
  void unwatch(std::uint64_t id);

 private:
  struct State {
    std::mutex m;
    bool permit = false;
    std::uint64_t next_id = 1;
    struct Waiter {
      std::uint64_t id;
      detail::Completion done;
    };
    std::deque<Waiter> waiters;
    std::map<std::uint64_t, std::function<void()>> watchers;
    void cancel(std::uint64_t id);
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
