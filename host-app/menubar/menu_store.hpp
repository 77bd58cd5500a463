// Each viewer window's current menu bar, and the command body that rebuilds it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "base/error.hpp"
#include "host-app/menubar/menu_bar.hpp"
#include "host-app/menubar/menu_state.hpp"

namespace velmora::host::menubar {

// Window label -> the bar last set on that window, behind one lock; at most one entry per label.
// Replacing or forgetting an entry may release a bar, so both belong on the main thread.
class MenuStore {
 public:
  // Puts `bar` under `label`, releasing the bar held before.
  void put(std::string_view label, MenuBar bar);
  // Removes the label's entry, if any.
  void forget_viewer_menu(std::string_view label);

  MenuBar find(std::string_view label) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MenuBar, std::less<>> bars_;
};

// Places a bar on the calling window, releasing the window's previous one; given by the shell.
using SetMenuBar = std::function<Status(GtkWidget* bar)>;

// Builds the bar of window `label` anew from `state`, stores it, then sets it on the window.
// Refuses a label not beginning "viewer-" with "not a viewer window", changing nothing. A
// failure to set the bar is returned; the store then already holds the new bar.
Status build_viewer_menu(MenuStore& store, std::string_view label, const MenuState& state,
                         const MenuEventHandler& on_event, const SetMenuBar& set_bar);

// The page command: reads `state_json`, the JSON text of the argument `state`, then builds. A
// state the reader refuses is answered with the refusal (see read_menu_state), changing nothing.
Status viewer_menu_sync(MenuStore& store, std::string_view label, std::string_view state_json,
                        const MenuEventHandler& on_event, const SetMenuBar& set_bar);

}  // namespace velmora::host::menubar
