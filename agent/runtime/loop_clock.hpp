// Time for the signalling loops: the steady clock with Asio timers, or a hand-driven clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/runtime/runtime.hpp"
#include "agent/runtime/select.hpp"

namespace velmora::runtime {

// A periodic tick for select(); the first tick is due at once.
class TickSource : public Source {
 public:
  // Makes the next tick due one period from now.
  virtual void reset() = 0;
};

// A one-shot instant for select(); not ready while unset, taking it clears it.
class AtSource : public Source {
 public:
  virtual void set(std::optional<Clock::time_point> at) = 0;
  virtual std::optional<Clock::time_point> get() const = 0;
};

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Clock::time_point now() const = 0;
  virtual std::unique_ptr<TickSource> interval(Executor ex, Clock::duration period) = 0;
  virtual std::unique_ptr<AtSource> deadline(Executor ex) = 0;
  virtual Task<void> sleep(Clock::duration d) = 0;
};

// The steady clock.
std::shared_ptr<LoopClock> steady_loop_clock();

// A clock that moves only when told: sources become ready as advance() passes their instants, and
// sleep() moves the clock by its duration at once.
class ManualClock final : public LoopClock, public std::enable_shared_from_this<ManualClock> {
 public:
  Clock::time_point now() const override;
  std::unique_ptr<TickSource> interval(Executor ex, Clock::duration period) override;
  std::unique_ptr<AtSource> deadline(Executor ex) override;
  Task<void> sleep(Clock::duration d) override;

  void advance(Clock::duration d);
  // Every duration passed to sleep(), in order.
  std::vector<Clock::duration> sleeps() const;

  // Wakes `waker` on every advance until the returned id is forgotten.
  std::uint64_t watch(const std::shared_ptr<Notify>& waker);
  void unwatch(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::weak_ptr<Notify>>> watchers_;
  std::vector<Clock::duration> sleeps_;
};

}  // namespace velmora::runtime
