/*
 * Turns a menu click into a script call on the page of the first viewer window that reports the
 * focus, dropping ids without the viewer prefix.
 */
#include "host-app/menubar/forward.hpp"

#include "host-app/menubar/menu_model.hpp"
#include "protocol/json.hpp"

namespace velmora::host::menubar {

std::string menu_hook_script(std::string_view id) {
  std::string script = "window.__lvMenu&&window.__lvMenu(";
  protocol::json::write_string(script, id);
  script += ')';
  return script;
}

void forward_menu_event(std::string_view id, std::span<const MenuTarget> targets) {
  if (!id.starts_with(kItemPrefix)) return;
  for (const MenuTarget& t : targets) {
    if (!is_viewer_label(t.label) || !t.has_focus) continue;
    auto focused = t.has_focus();
    // A failed focus query counts as no focus, so the search goes on.
    if (!focused || !*focused) continue;
    if (t.eval) t.eval(menu_hook_script(id));
    return;
  }
}

}  // namespace velmora::host::menubar
