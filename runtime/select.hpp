// Waiting on many sources at once: select() takes the event of the first ready source.
//
// Each pass polls the sources starting from a randomly chosen one, in circular order, so no source
// starves the others; a caller may put a few sources first, polled in their order before the
// rest on every pass (for rare events that must never wait behind busy ones). Taking an event
// happens only in the poll, on the caller's strand, so an event is never taken and then lost by a
// losing branch.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velmora::runtime {

using velmora::Clock;

// One source of select(). poll() takes a ready event without waiting and says whether it did;
// arm() asks the source to wake `waker` whenever poll() may succeed, until disarm().
class Source {
 public:
  virtual ~Source() = default;
  virtual bool poll() = 0;
  virtual void arm(const std::shared_ptr<Notify>& waker) = 0;
  virtual void disarm() = 0;

  // A disabled source is never polled.
  bool enabled = true;
};

// The next message of a queue. After it was chosen, `value` holds the message, or nothing when
// the queue has closed (it then stays ready).
template <class T>
class Recv final : public Source {
 public:
  explicit Recv(Receiver<T>& rx) : rx_(rx) {}

  bool poll() override {
    auto r = rx_.try_recv();
    if (r) {
      value = std::move(*r);
      return true;
    }
    if (r.error() == RecvError::Closed) {
      value.reset();
      return true;
    }
    return false;
  }
  void arm(const std::shared_ptr<Notify>& waker) override {
    rx_.watch([w = std::weak_ptr<Notify>(waker)] {
      if (auto n = w.lock()) n->notify();
    });
  }
  void disarm() override { rx_.unwatch(); }
  // The message `value` holds, leaving none there; nothing when the queue has closed.
  std::optional<T> take() {
    std::optional<T> taken = std::move(value);
    value.reset();
    return taken;
  }

  std::optional<T> value;

 private:
  Receiver<T>& rx_;
};

// A wake-up of a signal.
class Wake final : public Source {
 public:
  explicit Wake(Notify& n) : n_(n) {}
  bool poll() override { return n_.try_take(); }
  void arm(const std::shared_ptr<Notify>& waker) override;
  void disarm() override;

 private:
  Notify& n_;
  std::uint64_t watch_ = 0;
};

// The one timed source: a one-shot instant or a periodic tick on a clock. A one-shot timer is not
// ready while unset and taking it clears it. A periodic timer's first tick is due at once; a
// tick that was missed is taken once and the next one is due a period after it was taken. On a
// hand-driven clock the timer follows the clock's moves instead of system timers.
class Timer final : public Source {
 public:
  // A one-shot timer, unset.
  Timer(Executor ex, Clock& clock);
  // A periodic timer.
  Timer(Executor ex, Clock& clock, Clock::duration period);
  ~Timer() override { disarm(); }

  bool poll() override;
  void arm(const std::shared_ptr<Notify>& waker) override;
  void disarm() override;

  // One-shot: sets or clears the instant.
  void set(std::optional<Clock::time_point> at) { next_ = at; }
  // When the timer is next due; nothing for an unset one-shot timer.
  std::optional<Clock::time_point> due() const { return next_; }
  // Periodic: makes the next tick due one period from now.
  void reset() { next_ = clock_.now() + period_.value_or(Clock::duration{}); }

 private:
  Clock& clock_;
  std::optional<Clock::duration> period_;
  std::optional<Clock::time_point> next_;
  boost::asio::steady_timer timer_;
  std::uint64_t watch_ = 0;
};

// Waits for `d` on the clock: a hand-driven clock moves at once.
Task<void> sleep(Clock& clock, Clock::duration d);

// Chooses among sources; one per waiting loop (it keeps the random generator of the start).
// select() answers with the source it took, so the caller dispatches on the source itself:
//   auto* ready = co_await select(frame, ping, reconnect);
//   if (ready == &frame) … else if (ready == &ping) …
class Selector {
 public:
  Selector();
  explicit Selector(std::uint32_t seed) : rng_(seed) {}

  // Waits until a source is ready, takes its event and returns it. The first `first` sources go
  // before the others, in order.
  Task<Source*> select(std::span<Source* const> sources, std::size_t first = 0);

  template <class... S>
  Task<Source*> operator()(S&... sources) {
    std::array<Source*, sizeof...(S)> all{static_cast<Source*>(&sources)...};
    co_return co_await select(std::span<Source* const>(all));
  }

 private:
  std::minstd_rand rng_;
};

}  // namespace velmora::runtime
