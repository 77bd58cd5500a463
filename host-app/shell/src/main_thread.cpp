#include "host-app/shell/main_thread.hpp"

#include <glib.h>

namespace velmora::host::shell {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> f) {
  // An idle source rather than g_main_context_invoke: the call is queued even on the main
  // thread, so a caller never re-enters its own code.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(f)), destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace velmora::host::shell
