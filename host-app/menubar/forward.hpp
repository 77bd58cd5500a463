// Hands a click on a viewer menu item back to the page of the focused viewer window.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::host::menubar {

// One open web-view window as the forwarding sees it.
struct MenuTarget {
  std::string label;
  std::function<Result<bool>()> has_focus;              // a failed query passes the window over
  std::function<void(const std::string& script)> eval;  // not awaited; its outcome is ignored
};

// "window.__lvMenu&&window.__lvMenu(" + the id as a JSON string literal + ")".
std::string menu_hook_script(std::string_view id);

// Ids that do not begin "vm:" belong to other menus and are passed over; otherwise the first
// target labelled "viewer-..." that has the input focus gets the page hook called with the id.
// Without such a target the click is dropped.
void forward_menu_event(std::string_view id, std::span<const MenuTarget> targets);

}  // namespace velmora::host::menubar
