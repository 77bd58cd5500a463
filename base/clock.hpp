// The program's one clock seam: steady time for waits and ages, wall time for dates and grants.
// Code that measures or waits takes a `Clock`; tests hand it a `ManualClock`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual wall_time wall_now() const = 0;

  // A clock that moves only when told: waits follow its moves instead of system timers.
  virtual bool by_hand() const { return false; }
  // Calls `moved` after every move by hand until unwatch(id); the real clock never calls it.
  virtual std::uint64_t watch(std::function<void()> moved) {
    (void)moved;
    return 0;
  }
  virtual void unwatch(std::uint64_t id) { (void)id; }
  // A sleep of `d`: a hand clock moves by `d` at once and says true; the real clock says false
  // and the caller waits.
  virtual bool skip(duration d) {
    (void)d;
    return false;
  }
};

// The system's steady and wall clocks.
std::shared_ptr<Clock> real_clock();

// Whole seconds since the epoch on the clock's wall time (0 before the epoch).
std::uint64_t unix_seconds(const Clock& clock);

// A clock that moves only when told; steady and wall time move together. Wall time starts at the
// real time unless given.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(wall_time wall) : wall_(wall) {}

  time_point now() const override;
  wall_time wall_now() const override;
  bool by_hand() const override { return true; }
  std::uint64_t watch(std::function<void()> moved) override;
  void unwatch(std::uint64_t id) override;
  bool skip(duration d) override;

  void advance(duration d);
  // Every duration passed to skip(), in order.
  std::vector<duration> sleeps() const;

 private:
  mutable std::mutex mu_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  wall_time wall_ = std::chrono::system_clock::now();
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> watchers_;
  std::vector<duration> sleeps_;
};

}  // namespace velmora
