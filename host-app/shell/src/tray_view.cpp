#include "host-app/shell/tray_view.hpp"

#include "host-app/shell/main_thread.hpp"
#include "host-app/texts/texts.hpp"
#include "host-app/tray/texts.hpp"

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

WindowSpec notice_window_spec(const std::string& url) {
  WindowSpec notice;
  notice.label = "notice";
  notice.title = texts::kNoticeTitle;
  notice.url = url;
  notice.size = Size{static_cast<double>(tray::kNoticeCreated.width),
                     static_cast<double>(tray::kNoticeCreated.height)};
  notice.visible = false;
  notice.decorated = false;
  notice.resizable = false;
  notice.keep_above = true;
  notice.skip_taskbar = true;
  notice.accept_focus = false;
  notice.centred = false;
  notice.pinned_navigation = true;
  return notice;
}

namespace {

// The outer size the notice was last placed for, kept on the window.
constexpr const char* kPlacedSize = "velmora-notice-placed";

struct PlacedSize {
  int width = 0, height = 0;
};

// Moves the window's outer frame of `width` x `height` into the bottom-right corner of its
// monitor's work area.
void move_to_corner(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const tray::Point at = tray::place_bottom_right(
      tray::Rect{area.x, area.y, area.width, area.height}, tray::Size{width, height});
  auto* placed = static_cast<PlacedSize*>(g_object_get_data(G_OBJECT(window), kPlacedSize));
  if (placed) *placed = {width, height};
  gtk_window_move(window, at.x, at.y);
}

// Once the window has its real size: placed again when that differs from the one it was
// placed for (a window manager's frame, or a size the window could not take).
gboolean on_notice_configure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
  GdkWindow* surface = gtk_widget_get_window(widget);
  auto* placed = static_cast<PlacedSize*>(g_object_get_data(G_OBJECT(widget), kPlacedSize));
  if (!surface || !placed) return FALSE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(surface, &frame);
  if (frame.width != placed->width || frame.height != placed->height)
    move_to_corner(GTK_WINDOW(widget), frame.width, frame.height);
  return FALSE;
}

}  // namespace

void place_notice(GtkWindow* window, int width, int height) {
  if (!window) return;
  if (!g_object_get_data(G_OBJECT(window), kPlacedSize)) {
    g_object_set_data_full(G_OBJECT(window), kPlacedSize, new PlacedSize{},
                           [](gpointer p) { delete static_cast<PlacedSize*>(p); });
    g_signal_connect(window, "configure-event", G_CALLBACK(on_notice_configure), nullptr);
  }
  // GTK gives a window that is not resizable at least its natural size, whatever it is asked:
  // the notice is resizable for GTK and held at its size by equal minimum and maximum hints,
  // which also keep the owner from resizing it.
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window, width, height);
  // Undecorated: the outer size is the inner size.
  move_to_corner(window, width, height);
}

Result<tray::TrayImage> load_app_icon(const AppContext& context) {
  if (!context.default_icon) return fail("missing app icon");
  const Image& icon = *context.default_icon;
  return tray::TrayImage{static_cast<std::int32_t>(icon.width),
                         static_cast<std::int32_t>(icon.height), icon.rgba};
}

}  // namespace velmora::host::shell
