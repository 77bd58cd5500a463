#include "base/clock.hpp"

#include <algorithm>

namespace velmora {
namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  return std::make_shared<RealClock>();
}

std::uint64_t unix_seconds(const Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::wall_time ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::uint64_t ManualClock::watch(std::function<void()> moved) {
  std::lock_guard lock(mu_);
  auto id = next_id_++;
  watchers_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(moved)));
  return id;
}

void ManualClock::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

bool ManualClock::skip(duration d) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  advance(d);
  return true;
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<std::function<void()>>> call;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    for (auto& [id, fn] : watchers_)
      call.push_back(fn);
  }
  for (auto& fn : call)
    (*fn)();
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace velmora
