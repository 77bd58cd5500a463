// The bounded first-in-first-out queue with sending and receiving ends.
//
// The queue closes when its last Sender or its Receiver is gone (or close() is called), and both
// sides see it: senders get Closed, the receiver takes what is still queued and then gets the end.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/completion.hpp"

namespace velmora::runtime {

enum class SendError { Full, Closed };
enum class RecvError { Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::uint64_t next_id = 1;
  struct ParkedSend {
    std::uint64_t id;
    T value;
    Completion done;
  };
  std::deque<ParkedSend> parked_sends;
  std::optional<std::pair<std::uint64_t, Completion>> parked_recv;
  std::function<void()> watcher;

  bool closed() const { return senders == 0 || receiver_gone; }

  // Wakes the receiving side (parked receive and watcher); call with the lock held, run after.
  std::function<void()> take_receiver_wake() {
    std::optional<Completion> recv;
    if (parked_recv) {
      recv = std::move(parked_recv->second);
      parked_recv.reset();
    }
    auto w = watcher;
    return [recv = std::make_shared<std::optional<Completion>>(std::move(recv)), w]() {
      if (*recv) (**recv)({});
      if (w) w();
    };
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(m);
    if (parked_recv && parked_recv->first == id) {
      auto done = std::move(parked_recv->second);
      parked_recv.reset();
      lock.unlock();
      done(boost::asio::error::operation_aborted);
      return;
    }
    for (auto it = parked_sends.begin(); it != parked_sends.end(); ++it) {
      if (it->id != id) continue;
      auto done = std::move(it->done);
      parked_sends.erase(it);
      lock.unlock();
      done(boost::asio::error::operation_aborted);
      return;
    }
  }

  // Ends the queue from the receiving side: queued and waiting messages are dropped.
  void close_receiver() {
    std::unique_lock lock(m);
    if (receiver_gone) return;
    receiver_gone = true;
    items.clear();
    auto sends = std::move(parked_sends);
    parked_sends.clear();
    watcher = nullptr;
    lock.unlock();
    for (auto& s : sends)
      s.done(boost::asio::error::broken_pipe);
  }

  void drop_sender() {
    std::unique_lock lock(m);
    if (--senders != 0) return;
    auto wake = take_receiver_wake();
    lock.unlock();
    wake();
  }
};

}  // namespace detail

// A sending end; copies are further senders of the same queue. A default-constructed Sender
// belongs to no queue and behaves as a closed one.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Offers a message without waiting.
  std::expected<void, SendError> try_send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    std::unique_lock lock(state_->m);
    if (state_->closed()) return std::unexpected(SendError::Closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::Full);
    state_->items.push_back(std::move(value));
    auto wake = state_->take_receiver_wake();
    lock.unlock();
    wake();
    return {};
  }

  // Make the operation before awaiting it (`auto op = tx.send(Msg{...}); co_await
  // std::move(op);`: see the GCC 12 note in runtime.hpp).
  // Waits for room and queues the message; false when the queue is (or becomes) closed, in which
  // case the message is dropped. Waiting senders are served in the order they came.
  boost::asio::awaitable<bool> send(T value) {
    // Completes with no error when queued, broken_pipe when closed, operation_aborted on cancel.
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [state = state_, v = std::move(value)](auto handler) mutable {
          if (!state) {
            detail::make_completion(std::move(handler))(boost::asio::error::broken_pipe);
            return;
          }
          std::unique_lock lock(state->m);
          if (state->closed()) {
            lock.unlock();
            detail::make_completion(std::move(handler))(boost::asio::error::broken_pipe);
            return;
          }
          if (state->items.size() < state->capacity && state->parked_sends.empty()) {
            state->items.push_back(std::move(v));
            auto wake = state->take_receiver_wake();
            lock.unlock();
            wake();
            detail::make_completion(std::move(handler))({});
            return;
          }
          auto id = state->next_id++;
          detail::on_cancel(handler, state, id);
          state->parked_sends.push_back(
              {id, std::move(v), detail::make_completion(std::move(handler))});
        },
        token);
    auto [ec] = co_await std::move(op);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  }

  // Whether the queue no longer takes messages.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->closed();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend struct Channel;

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end; move-only. Destroying it closes the queue.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the next message without waiting.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->m);
    if (state_->items.empty())
      return std::unexpected(state_->closed() ? RecvError::Closed : RecvError::Empty);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    std::optional<detail::Completion> room;
    if (!state_->parked_sends.empty()) {
      auto& p = state_->parked_sends.front();
      state_->items.push_back(std::move(p.value));
      room = std::move(p.done);
      state_->parked_sends.pop_front();
    }
    lock.unlock();
    if (room) (*room)({});
    return value;
  }

  // Waits for the next message; nothing when the queue is closed and empty.
  // Await it in a statement of its own (`auto m = co_await rx.recv();`), not in a
  // `while (auto m = ...)` condition (the GCC 12 note in runtime.hpp).
  boost::asio::awaitable<std::optional<T>> recv() {
    // Without a loop-scoped value (the GCC 12 note in runtime.hpp).
    std::optional<T> out;
    bool closed = false;
    for (;;) {
      std::expected<T, RecvError> r = try_recv();
      if (r) {
        out.emplace(std::move(*r));
        break;
      }
      if (r.error() == RecvError::Closed) {
        closed = true;
        break;
      }
      co_await async_readable();
    }
    (void)closed;
    co_return out;
  }

  // Closes the queue: senders see it at once, and what is still queued is dropped.
  void close() {
    if (state_) {
      state_->close_receiver();
      state_.reset();
    }
  }

  // Whether no sender is left (or the queue was closed); queued messages may still be taken.
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->senders == 0;
  }

  // Calls `wake` whenever a message arrives or the queue closes; used by select().
  void watch(std::function<void()> wake) {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->watcher = std::move(wake);
  }
  void unwatch() { watch(nullptr); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend struct Channel;

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // Waits until a message is queued or the queue closes. Cancellable.
  boost::asio::awaitable<void> async_readable() {
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                          void(boost::system::error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->m);
          if (!state->items.empty() || state->closed()) {
            lock.unlock();
            detail::make_completion(std::move(handler))({});
            return;
          }
          assert(!state->parked_recv && "one receive at a time");
          auto id = state->next_id++;
          detail::on_cancel(handler, state, id);
          state->parked_recv.emplace(id, detail::make_completion(std::move(handler)));
        },
        boost::asio::use_awaitable);
    co_await std::move(op);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Makes a queue with room for `capacity` messages (at least 1).
template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;

  explicit Channel(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    sender = Sender<T>(state);
    receiver = Receiver<T>(std::move(state));
  }
};

}  // namespace velmora::runtime
