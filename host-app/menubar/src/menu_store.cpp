/*
 * Holds a share of each viewer window's bar and runs the rebuild: label check, model, widgets,
 * store, window. Refusals come before the store is touched, so only the last step can fail with
 * the store already changed.
 */
#include "host-app/menubar/menu_store.hpp"

#include <utility>

#include "host-app/menubar/menu_model.hpp"

namespace velmora::host::menubar {

void MenuStore::put(std::string_view label, MenuBar bar) {
  MenuBar old;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = bars_.find(label);
  if (it == bars_.end()) {
    // A key string is made only for a new label; lookups compare the string_view directly.
    bars_.emplace(std::string(label), std::move(bar));
  } else {
    old = std::exchange(it->second, std::move(bar));
  }
}

void MenuStore::forget_viewer_menu(std::string_view label) {
  // Declared before the lock and so destroyed after it: dropping the last share tears down
  // widgets, which must not happen while mu_ is held.
  MenuBar old;
  std::lock_guard lock(mu_);
  auto it = bars_.find(label);
  if (it == bars_.end()) return;
  old = std::move(it->second);
  bars_.erase(it);
}

// The caller gets a share of its own, so the bar outlives a later put or forget.
MenuBar MenuStore::find(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = bars_.find(label);
  return it == bars_.end() ? nullptr : it->second;
}

std::size_t MenuStore::size() const {
  std::lock_guard lock(mu_);
  return bars_.size();
}

Status build_viewer_menu(MenuStore& store, std::string_view label, const MenuState& state,
                         const MenuEventHandler& on_event, const SetMenuBar& set_bar) {
  if (!is_viewer_label(label)) return fail("not a viewer window");
  const auto menus = menu_table(state);
  MenuBar bar = build_menu_bar(menus, on_event);
  // The local share keeps the pointer given to set_bar valid whatever happens to the entry.
  store.put(label, bar);
  return set_bar(bar.get());
}

Status viewer_menu_sync(MenuStore& store, std::string_view label, std::string_view state_json,
                        const MenuEventHandler& on_event, const SetMenuBar& set_bar) {
  auto state = read_menu_state(state_json);
  if (!state) return std::unexpected(std::move(state.error()));
  return build_viewer_menu(store, label, *state, on_event, set_bar);
}

}  // namespace velmora::host::menubar
