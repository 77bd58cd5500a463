/*
 * Admits one log collection at a time through a process-wide flag.
 */
#include "agent/context/device_services.hpp"

#include <atomic>

namespace velmora::context {

namespace {
std::atomic<bool> log_collect_running{false};
}

bool try_begin_log_collect() {
  // exchange returns the old value, so of two simultaneous callers just one gets true.
  return !log_collect_running.exchange(true);
}

void end_log_collect() {
  log_collect_running.store(false);
}

}  // namespace velmora::context
