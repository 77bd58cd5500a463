// Parked asynchronous waits shared by the runtime primitives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::runtime::detail {

// A parked handler, completed at most once, always through a post to the handler's own
// executor, so a waiter never resumes inside a lock or on the thread of whoever woke it.
//
// Every parked handler is also known to its execution context: when the context shuts down,
// handlers still parked are destroyed, as the context does with its own pending operations. That
// breaks the cycle of a coroutine parked on a queue whose receiving end its own frame holds.
class Completion {
 public:
  struct Slot {
    std::mutex m;
    std::move_only_function<void(boost::system::error_code)> fn;
  };

  Completion() = default;
  explicit Completion(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  void operator()(boost::system::error_code ec) {
    if (!slot_) return;
    std::unique_lock lock(slot_->m);
    auto fn = std::move(slot_->fn);
    slot_->fn = nullptr;
    lock.unlock();
    if (fn) fn(ec);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

class ParkedRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ParkedRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Completion::Slot>& slot) {
    std::lock_guard lock(m_);
    if (++adds_ % 64 == 0) std::erase_if(slots_, [](const auto& w) { return w.expired(); });
    slots_.push_back(slot);
  }

 private:
  void shutdown() override {
    std::vector<std::move_only_function<void(boost::system::error_code)>> dropped;
    {
      std::lock_guard lock(m_);
      for (auto& w : slots_) {
        if (auto slot = w.lock()) {
          std::lock_guard slot_lock(slot->m);
          if (slot->fn) dropped.push_back(std::move(slot->fn));
          slot->fn = nullptr;
        }
      }
      slots_.clear();
    }
    dropped.clear();  // destroys the handlers, outside every lock
  }

  std::mutex m_;
  std::vector<std::weak_ptr<Completion::Slot>> slots_;
  std::uint64_t adds_ = 0;
};

template <class Handler>
Completion make_completion(Handler&& handler) {
  namespace asio = boost::asio;
  asio::any_io_executor ex =
      asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                   asio::execution::outstanding_work.tracked);
  auto slot = std::make_shared<Completion::Slot>();
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  slot->fn = [h = std::forward<Handler>(handler), ex](boost::system::error_code ec) mutable {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
  asio::use_service<ParkedRegistry>(ctx).add(slot);
  return Completion(std::move(slot));
}

// Hooks the handler's cancellation slot, when it has one, to `cancel(id)` on the shared state.
template <class Handler, class State>
void on_cancel(Handler& handler, const std::shared_ptr<State>& state, std::uint64_t id) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
    if (auto s = weak.lock()) s->cancel(id);
  });
}

}  // namespace velmora::runtime::detail
