// Parked asynchronous waits shared by the runtime primitives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::runtime::detail {

// Completes a parked handler once, always through a post to the handler's own executor, so a
// waiter never resumes inside the lock or on the thread of whoever woke it.
using Completion = std::move_only_function<void(boost::system::error_code)>;

template <class Handler>
Completion make_completion(Handler&& handler) {
  namespace asio = boost::asio;
  asio::any_io_executor ex =
      asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                   asio::execution::outstanding_work.tracked);
  return [h = std::forward<Handler>(handler), ex](boost::system::error_code ec) mutable {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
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
