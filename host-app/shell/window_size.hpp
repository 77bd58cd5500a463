// Window sizes fitted to the primary monitor's work area.
#pragma once

#include <optional>

namespace velmora::host::shell {

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The work area (the screen minus panels) in physical pixels and the monitor's scale factor.
struct WorkArea {
  double width = 0, height = 0;
  double scale = 1;
};

// The requested logical size clamped to the work area minus 40 and at least 480 x 320; the
// request unchanged without a monitor.
Size fit_window_size(const std::optional<WorkArea>& area, Size requested);

// The main window's minimum: (min(width, 640), min(height, 480)) of its fitted size.
Size main_window_min_size(Size fitted);

// The primary monitor of the default display (the first monitor when none is primary); GDK,
// main thread only.
std::optional<WorkArea> primary_work_area();

// fit_window_size over primary_work_area(); main thread only.
Size fit_window_size(Size requested);

}  // namespace velmora::host::shell
