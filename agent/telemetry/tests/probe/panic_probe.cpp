// A program that sets up logging as the agent does and then fails on purpose, for the tests of
// the fatal-signal handler: "qsort" fails in a callback of the C library, "malloc" fails inside
// the allocator while it holds its lock, "start" only starts (and so finishes earlier dumps).
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "agent/telemetry/logs.hpp"

namespace {

[[gnu::noinline]] int probe_compare(const void* a, const void* b) {
  ::raise(SIGSEGV);
  return std::memcmp(a, b, 1);
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// An allocator with a lock of its own, failing once while it holds it: a handler that allocates
// waits here for ever.
extern "C" void* __libc_malloc(std::size_t);
namespace {
std::atomic<bool> g_fail_in_malloc{false};
std::atomic_flag g_malloc_lock;
}  // namespace
extern "C" void* malloc(std::size_t n) {
  while (g_malloc_lock.test_and_set(std::memory_order_acquire)) {
  }
  if (g_fail_in_malloc.exchange(false)) ::raise(SIGSEGV);
  void* p = __libc_malloc(n);
  g_malloc_lock.clear(std::memory_order_release);
  return p;
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  auto guard = velmora::telemetry::logs::init("velmora-host");
  if (mode == "qsort") {
    char items[] = "ba";
    std::qsort(items, 2, 1, probe_compare);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (mode == "malloc") {
    g_fail_in_malloc = true;
    void* p = std::malloc(64);
    std::free(p);
  }
#endif
  return mode == "start" ? 0 : 3;
}
