#include "host-app/shell/window_size.hpp"

#include <gdk/gdk.h>

#include <algorithm>

namespace velmora::host::shell {

Size fit_window_size(const std::optional<WorkArea>& area, Size requested) {
  if (!area || area->scale <= 0) return requested;
  const double w = area->width / area->scale - 40, h = area->height / area->scale - 40;
  return {std::max(std::min(requested.width, w), 480.0),
          std::max(std::min(requested.height, h), 320.0)};
}

Size main_window_min_size(Size fitted) {
  return {std::min(fitted.width, 640.0), std::min(fitted.height, 480.0)};
}

std::optional<WorkArea> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale <= 0 || area.width <= 0 || area.height <= 0) return std::nullopt;
  // GDK gives the work area in logical pixels.
  return WorkArea{static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale,
                  static_cast<double>(scale)};
}

Size fit_window_size(Size requested) {
  return fit_window_size(primary_work_area(), requested);
}

}  // namespace velmora::host::shell
