// The clock of the transport-agnostic components: callers pass "now" into every timed call and
// read the next deadline back, so one event loop drives them all. The time is the steady clock's
// (the components read no clock themselves; `velmora::Clock` is base's seam for code that does).
#pragma once

#include <chrono>

namespace velmora::rtc {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

}  // namespace velmora::rtc
