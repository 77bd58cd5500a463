/*
 * Provides the two clocks behind LoopClock: one forwards to the timer sources of select(), the
 * other moves only by advance(). A manual source compares its instant with the clock when polled
 * and, while armed, keeps its waker registered there. advance() moves the time and then wakes
 * every live waker, so the waiting loop polls again.
 */
#include "agent/runtime/loop_clock.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::runtime {

namespace {

class SteadyTick final : public TickSource {
 public:
  SteadyTick(Executor ex, Clock::duration period) : inner_(std::move(ex), period) {}
  bool poll() override { return inner_.poll(); }
  void arm(const std::shared_ptr<Notify>& waker) override { inner_.arm(waker); }
  void disarm() override { inner_.disarm(); }
  void reset() override { inner_.reset(); }

 private:
  Interval inner_;
};

class SteadyAt final : public AtSource {
 public:
  explicit SteadyAt(Executor ex) : inner_(std::move(ex)) {}
  bool poll() override { return inner_.poll(); }
  void arm(const std::shared_ptr<Notify>& waker) override { inner_.arm(waker); }
  void disarm() override { inner_.disarm(); }
  // An armed timer keeps its earlier instant; the new one is used by poll() at once and by the
  // timer from the next arm().
  void set(std::optional<Clock::time_point> at) override { inner_.at = at; }
  std::optional<Clock::time_point> get() const override { return inner_.at; }

 private:
  Deadline inner_;
};

class SteadyLoopClock final : public LoopClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::unique_ptr<TickSource> interval(Executor ex, Clock::duration period) override {
    return std::make_unique<SteadyTick>(std::move(ex), period);
  }
  std::unique_ptr<AtSource> deadline(Executor ex) override {
    return std::make_unique<SteadyAt>(std::move(ex));
  }
  Task<void> sleep(Clock::duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Shared by the manual sources: registers the select() waker with the clock while armed.
class ManualArm {
 public:
  explicit ManualArm(std::shared_ptr<ManualClock> c) : clock_(std::move(c)) {}
  ~ManualArm() { off(); }
  void on(const std::shared_ptr<Notify>& waker) {
    // Drops an earlier registration first, so at most one id is held.
    off();
    id_ = clock_->watch(waker);
  }
  void off() {
    // Ids start at 1, so 0 means not armed. Clearing the id makes repeated calls harmless, which
    // matters because select() also disarms sources it never armed.
    if (id_) clock_->unwatch(std::exchange(id_, 0));
  }
  ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::uint64_t id_ = 0;
};

class ManualTick final : public TickSource {
 public:
  ManualTick(std::shared_ptr<ManualClock> c, Clock::duration period)
      : arm_(std::move(c)), period_(period), next_(arm_.clock().now()) {}
  bool poll() override {
    auto now = arm_.clock().now();
    if (now < next_) return false;
    // Stays on the period's grid when less than a period late: with a 10 s period, due at 100 and
    // polled at 103, the next tick is at 110. Polled at 125, 110 has already passed, so the next
    // is at 135 and the missed tick is not repeated.
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }
  void arm(const std::shared_ptr<Notify>& waker) override { arm_.on(waker); }
  void disarm() override { arm_.off(); }
  void reset() override { next_ = arm_.clock().now() + period_; }

 private:
  // Must stay ahead of next_, whose initializer reads the clock through it.
  ManualArm arm_;
  Clock::duration period_;
  Clock::time_point next_;
};

class ManualAt final : public AtSource {
 public:
  explicit ManualAt(std::shared_ptr<ManualClock> c) : arm_(std::move(c)) {}
  bool poll() override {
    if (!at_ || arm_.clock().now() < *at_) return false;
    at_.reset();
    return true;
  }
  void arm(const std::shared_ptr<Notify>& waker) override { arm_.on(waker); }
  void disarm() override { arm_.off(); }
  void set(std::optional<Clock::time_point> at) override { at_ = at; }
  std::optional<Clock::time_point> get() const override { return at_; }

 private:
  ManualArm arm_;
  std::optional<Clock::time_point> at_;
};

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() {
  return std::make_shared<SteadyLoopClock>();
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<TickSource> ManualClock::interval(Executor, Clock::duration period) {
  // The source shares ownership of the clock, so the clock itself must already be held by a
  // shared_ptr. The executor is unused because no timer runs.
  return std::make_unique<ManualTick>(shared_from_this(), period);
}

std::unique_ptr<AtSource> ManualClock::deadline(Executor) {
  return std::make_unique<ManualAt>(shared_from_this());
}

Task<void> ManualClock::sleep(Clock::duration d) {
  {
    // Records the duration before waking anyone, and releases the lock because advance() takes the
    // same non-recursive mutex.
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  advance(d);
  co_return;
}

void ManualClock::advance(Clock::duration d) {
  // Collects strong references under the lock and notifies after it, so a woken loop can call
  // now() or watch() without blocking on mu_.
  std::vector<std::shared_ptr<Notify>> wake;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto& [id, w] : watchers_)
      if (auto n = w.lock()) wake.push_back(std::move(n));
  }
  for (auto& n : wake)
    n->notify();
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::uint64_t ManualClock::watch(const std::shared_ptr<Notify>& waker) {
  std::lock_guard lock(mu_);
  auto id = next_id_++;
  // Held weakly, so a registration does not keep a finished select() call's waker alive.
  watchers_.emplace_back(id, waker);
  return id;
}

void ManualClock::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

}  // namespace velmora::runtime
