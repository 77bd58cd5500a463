/*
 * Implements the timer and signal sources and the loop that waits on them. select() arms the
 * enabled sources with one shared waker, then alternates between polling and sleeping until a poll
 * takes an event.
 */
#include "agent/runtime/select.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::runtime {

namespace {

// Wakes the waker when the timer expires (not when it is cancelled).
void arm_timer(boost::asio::steady_timer& timer, Clock::time_point at,
               const std::shared_ptr<Notify>& waker) {
  // Setting a new expiry cancels a wait still pending, whose handler then sees an error and wakes
  // nobody.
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

bool Deadline::poll() {
  if (!at || Clock::now() < *at) return false;
  at.reset();
  return true;
}

void Deadline::arm(const std::shared_ptr<Notify>& waker) {
  if (at) arm_timer(timer_, *at, waker);
}

Interval::Interval(boost::asio::any_io_executor ex, Clock::duration period)
    : period_(period), next_(Clock::now()), timer_(std::move(ex)) {}

bool Interval::poll() {
  auto now = Clock::now();
  if (now < next_) return false;
  next_ += period_;
  // With a 10 s period, a tick due at 100 and polled at 137 moves to 147, skipping 110 to 130.
  if (next_ <= now) next_ = now + period_;
  return true;
}

void Interval::arm(const std::shared_ptr<Notify>& waker) {
  arm_timer(timer_, next_, waker);
}

Selector::Selector() : rng_(std::random_device{}()) {}

boost::asio::awaitable<std::size_t> Selector::select(std::span<Source* const> sources) {
  auto waker = std::make_shared<Notify>();
  // Disarms on return and also when the coroutine is destroyed or its wait throws.
  struct Disarm {
    std::span<Source* const> sources;
    ~Disarm() {
      for (auto* s : sources)
        s->disarm();
    }
  } disarm{sources};
  // Arming precedes the first poll, so an event arriving between poll and wait still reaches the
  // waker.
  for (auto* s : sources)
    if (s->enabled) s->arm(waker);

  const std::size_t n = sources.size();
  for (;;) {
    const std::size_t start = n ? rng_() % n : 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (sources[i]->enabled && sources[i]->poll()) co_return i;
    }
    co_await waker->wait();
  }
}

}  // namespace velmora::runtime
