// The retransmission schedule of one STUN transaction (RFC 8489 section 6.2.1): the wait after
// each send doubles from `initial` up to `max`; after `max_sends` sends the transaction is over.
#pragma once

#include <algorithm>

#include "rtc/clock.hpp"

namespace velmora::rtc {

struct BackoffPolicy {
  Duration initial;
  Duration max;
  int max_sends;
};

class Retransmission {
 public:
  explicit Retransmission(BackoffPolicy policy) : policy_(policy), wait_(policy.initial) {}

  // Records a send at `now` and schedules the next one.
  void sent(TimePoint now) {
    ++count_;
    next_ = now + wait_;
    wait_ = std::min(wait_ * 2, policy_.max);
  }
  // Whether the next send (or the give-up) is due.
  bool due(TimePoint now) const noexcept { return next_ <= now; }
  // Whether the last allowed send has gone out.
  bool exhausted() const noexcept { return count_ >= policy_.max_sends; }
  TimePoint next() const noexcept { return next_; }

 private:
  BackoffPolicy policy_;
  Duration wait_;
  TimePoint next_{};
  int count_ = 0;
};

}  // namespace velmora::rtc
