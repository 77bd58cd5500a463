// The clock of the transport-agnostic components: callers pass "now" into every timed call and
// read the next deadline back, so one event loop drives them all.
#pragma once

#include <chrono>

namespace velmora::rtc {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace velmora::rtc
