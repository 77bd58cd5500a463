#include "host-app/tray/notifier.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <cstring>

#include "platform/log.hpp"

// libnotify names no cleanup for its notification.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NotifyNotification, g_object_unref)

namespace velmora::host::tray {

namespace {

constexpr std::string_view kTarget = "host_app";

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    markup = markup || std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

void show(const std::string& title, const std::string& body) {
  std::string text = notification_body(body, server_reads_markup());
  g_autoptr(NotifyNotification) n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  g_autoptr(GError) error = nullptr;
  if (!notify_notification_show(n, &error))
    log::warn(kTarget, "cannot show notification: {}", error ? error->message : "unknown error");
}

}  // namespace

std::string notification_body(std::string_view body, bool markup) {
  if (!markup) return std::string(body);
  g_autofree gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  return std::string(escaped);
}

Notifier::Notifier(std::string app_name)
    : app_name_(std::move(app_name)), worker_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  worker_.join();
}

void Notifier::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= kQueueLimit) {
      log::warn(kTarget, "notification dropped: {} are waiting", queue_.size());
      return;
    }
    queue_.emplace_back(std::move(title), std::move(body));
  }
  cv_.notify_one();
}

void Notifier::run() {
  // The library's bus signals arrive on this thread's own context, drained after every call.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  if (!notify_init(app_name_.c_str())) log::warn(kTarget, "cannot set up notifications");
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;  // what is still queued is dropped
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (notify_is_initted()) show(next.first, next.second);
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  if (notify_is_initted()) notify_uninit();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace velmora::host::tray
