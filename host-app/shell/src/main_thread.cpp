#include "host-app/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>

namespace velmora::host::shell {

namespace {

// A call queued for the main context. The context's lock hands it over, but GLib locks with
// futexes of its own that the thread sanitizer does not see, so the handover is also published
// through `ready`, which it does.
struct Posted {
  explicit Posted(std::function<void()> fn) : f(std::move(fn)) {
    ready.store(true, std::memory_order_release);
  }
  std::function<void()> f;
  std::atomic<bool> ready{false};
};

gboolean run_once(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  (void)posted->ready.load(std::memory_order_acquire);
  posted->f();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

void post_to_main(std::function<void()> f) {
  // An idle source rather than g_main_context_invoke: the call is queued even on the main
  // thread, so a caller never re-enters its own code.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new Posted(std::move(f)), destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace velmora::host::shell
