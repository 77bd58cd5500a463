#include "host-app/shell/tray_view.hpp"

#include "host-app/shell/main_thread.hpp"

namespace velmora::host::shell {

void DesktopStatusView::set_version_text(const std::string& text) {
  post_to_main([t = tray_, text] {
    if (auto tray = t.lock(); tray && tray->icon) tray->icon->set_item_text("version", text);
  });
}

void DesktopStatusView::set_tooltip(const std::string& text) {
  post_to_main([t = tray_, text] {
    if (auto tray = t.lock(); tray && tray->icon) tray->icon->set_tooltip(text);
  });
}

void DesktopStatusView::notify(const std::string& title, const std::string& body) {
  notifier_->notify(title, body);
}

void DesktopStatusView::resize_notice(int width, int height) {
  post_to_main([w = windows_, width, height] {
    if (auto windows = w.lock()) place_notice(windows->window("notice"), width, height);
  });
}

void DesktopStatusView::show_notice() {
  post_to_main([w = windows_] {
    auto windows = w.lock();
    GtkWindow* notice = windows ? windows->window("notice") : nullptr;
    if (!notice) return;
    gtk_window_deiconify(notice);
    gtk_window_set_keep_above(notice, TRUE);
    gtk_widget_show(GTK_WIDGET(notice));
  });
}

void DesktopStatusView::hide_notice() {
  post_to_main([w = windows_] {
    auto windows = w.lock();
    if (GtkWindow* notice = windows ? windows->window("notice") : nullptr)
      gtk_widget_hide(GTK_WIDGET(notice));
  });
}

void DesktopStatusView::show_main() {
  post_to_main([w = windows_] {
    if (auto windows = w.lock()) show_main_window(windows->window("main"));
  });
}

void place_notice(GtkWindow* window, int width, int height) {
  if (!window) return;
  gtk_window_resize(window, width, height);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // Undecorated: the outer size is the inner size.
  const tray::Point at = tray::place_bottom_right(
      tray::Rect{area.x, area.y, area.width, area.height}, tray::Size{width, height});
  gtk_window_move(window, at.x, at.y);
}

Result<tray::TrayImage> load_app_icon(const AppContext& context) {
  if (!context.default_icon) return fail("missing app icon");
  const Image& icon = *context.default_icon;
  return tray::TrayImage{static_cast<std::int32_t>(icon.width),
                         static_cast<std::int32_t>(icon.height), icon.rgba};
}

}  // namespace velmora::host::shell
