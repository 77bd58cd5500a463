#include "host-app/shell/icon.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace velmora::host::shell {

namespace {

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

Result<Image> builtin_app_icon() {
  constexpr std::uint32_t kSide = 32;
  Image icon{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4)};
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Coverage of the disc and of the letter's two strokes, softened over one pixel.
      const double disc = std::clamp(15.5 - std::hypot(px - 16, py - 16), 0.0, 1.0);
      const double stroke =
          std::min(segment_distance(px, py, 9, 9, 16, 24), segment_distance(px, py, 23, 9, 16, 24));
      const double letter = std::clamp(2.5 - stroke, 0.0, 1.0) * disc;
      std::uint8_t* p = &icon.rgba[(y * kSide + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(0x25 + (0xFF - 0x25) * letter));
      p[1] = static_cast<std::uint8_t>(std::lround(0x63 + (0xFF - 0x63) * letter));
      p[2] = static_cast<std::uint8_t>(std::lround(0xEB + (0xFF - 0xEB) * letter));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * disc));
    }
  return icon;
}

void set_default_window_icon(const Image& icon) {
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
}

}  // namespace velmora::host::shell
