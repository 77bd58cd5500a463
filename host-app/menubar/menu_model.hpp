// The viewer window's menu as plain data, made from the page's MenuState.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host-app/menubar/menu_state.hpp"

namespace velmora::host::menubar {

// Every clickable item's id begins with this; submenus and separators have no id.
inline constexpr std::string_view kItemPrefix = "vm:";

// Viewer windows are labelled "viewer-" and their number.
inline constexpr std::string_view kViewerPrefix = "viewer-";
inline bool is_viewer_label(std::string_view label) {
  return label.starts_with(kViewerPrefix);
}

enum class ItemKind : std::uint8_t { Submenu, Plain, Check, Separator };

struct MenuItem {
  ItemKind kind = ItemKind::Plain;
  std::string id{};  // "vm:..." for plain and check items, else empty
  std::string text{};
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> items{};  // a submenu's entries
  bool operator==(const MenuItem&) const = default;
};

// The bar's four submenus, in order: special keys, tools, settings, other functions.
std::vector<MenuItem> menu_table(const MenuState& state);

}  // namespace velmora::host::menubar
