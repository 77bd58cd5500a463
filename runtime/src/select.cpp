/*
 * Waits for the first ready one of several sources. select() arms the enabled sources with one
 * shared waker, then polls them and sleeps on the waker until a poll succeeds; a wake-up carries
 * no event, it only sends the loop round to poll again. Sources hold the waker weakly and are
 * disarmed on the way out.
 */
#include "runtime/select.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::runtime {

namespace {

// Wakes the waker when the timer expires (not when it is cancelled).
void arm_timer(boost::asio::steady_timer& timer, Clock::time_point at,
               const std::shared_ptr<Notify>& waker) {
  timer.expires_at(at);
  timer.async_wait([w = std::weak_ptr<Notify>(waker)](boost::system::error_code ec) {
    if (ec) return;
    if (auto n = w.lock()) n->notify();
  });
}

}  // namespace

void Wake::arm(const std::shared_ptr<Notify>& waker) {
  watch_ = n_.watch([w = std::weak_ptr<Notify>(waker)] {
    if (auto n = w.lock()) n->notify();
  });
}

void Wake::disarm() {
  if (watch_) n_.unwatch(std::exchange(watch_, 0));
}

Timer::Timer(Executor ex, Clock& clock) : clock_(clock), timer_(std::move(ex)) {}

Timer::Timer(Executor ex, Clock& clock, Clock::duration period)
    : clock_(clock), period_(period), next_(clock.now()), timer_(std::move(ex)) {}

bool Timer::poll() {
  if (!next_) return false;
  const auto now = clock_.now();
  if (now < *next_) return false;
  if (!period_) {
    next_.reset();
    return true;
  }
  *next_ += *period_;
  // An interval that fell behind skips the missed ticks. With a period of 10 and a tick due at
  // 100, polling at 104 sets the next to 110; polling at 125 gives 110, already past, so it
  // becomes 135.
  if (*next_ <= now) next_ = now + *period_;
  return true;
}

void Timer::arm(const std::shared_ptr<Notify>& waker) {
  if (!next_) return;
  if (clock_.by_hand()) {
    disarm();
    watch_ = clock_.watch([w = std::weak_ptr<Notify>(waker)] {
      if (auto n = w.lock()) n->notify();
    });
  } else {
    arm_timer(timer_, *next_, waker);
  }
}

void Timer::disarm() {
  timer_.cancel();
  if (watch_) clock_.unwatch(std::exchange(watch_, 0));
}

Task<void> sleep(Clock& clock, Clock::duration d) {
  if (clock.skip(d)) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Selector::Selector() : rng_(std::random_device{}()) {}

Task<Source*> Selector::select(std::span<Source* const> sources, std::size_t first) {
  auto waker = std::make_shared<Notify>();
  struct Disarm {
    std::span<Source* const> sources;
    ~Disarm() {
      for (auto* s : sources)
        s->disarm();
    }
  } disarm{sources};
  // Armed before the first poll, so that an event arriving between a poll and the wait still
  // reaches the waker.
  for (auto* s : sources)
    if (s->enabled) s->arm(waker);

  first = std::min(first, sources.size());
  const auto rest = sources.subspan(first);
  const std::size_t n = rest.size();
  for (;;) {
    for (auto* s : sources.first(first))
      if (s->enabled && s->poll()) co_return s;
    // A random start keeps a busy source from starving the others: of three, start 2 polls 2, 0,
    // 1. The test of n avoids a remainder by zero.
    const std::size_t start = n ? rng_() % n : 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (rest[i]->enabled && rest[i]->poll()) co_return rest[i];
    }
    co_await waker->wait();
  }
}

}  // namespace velmora::runtime
