// Waiting on many sources at once: select() takes the event of the first ready source.
//
// Each pass polls the sources starting from a randomly chosen one, in circular order, so no source
// starves the others. Taking an event happens only in the poll, on the caller's strand, so an
// event is never taken and then lost by a losing branch.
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

#include "agent/runtime/channel.hpp"
#include "agent/runtime/notify.hpp"

namespace velmora::runtime {

using Clock = std::chrono::steady_clock;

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

// A one-shot instant; not ready while unset. Taking it clears it.
class Deadline final : public Source {
 public:
  explicit Deadline(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}
  bool poll() override;
  void arm(const std::shared_ptr<Notify>& waker) override;
  void disarm() override { timer_.cancel(); }

  std::optional<Clock::time_point> at;

 private:
  boost::asio::steady_timer timer_;
};

// A periodic tick. The first tick is due at `first` (now by default); a tick that was missed is
// taken once and the next one is due a period after it was taken.
class Interval final : public Source {
 public:
  Interval(boost::asio::any_io_executor ex, Clock::duration period);
  bool poll() override;
  void arm(const std::shared_ptr<Notify>& waker) override;
  void disarm() override { timer_.cancel(); }

  // Makes the next tick due one period from now.
  void reset() { next_ = Clock::now() + period_; }
  Clock::time_point next() const { return next_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
  boost::asio::steady_timer timer_;
};

// Chooses among sources; one per waiting loop (it keeps the random generator of the start).
class Selector {
 public:
  Selector();
  explicit Selector(std::uint32_t seed) : rng_(seed) {}

  // Waits until a source is ready, takes its event and returns its index.
  boost::asio::awaitable<std::size_t> select(std::span<Source* const> sources);

  template <class... S>
  boost::asio::awaitable<std::size_t> operator()(S&... sources) {
    std::array<Source*, sizeof...(S)> all{static_cast<Source*>(&sources)...};
    co_return co_await select(std::span<Source* const>(all));
  }

 private:
  std::minstd_rand rng_;
};

}  // namespace velmora::runtime
