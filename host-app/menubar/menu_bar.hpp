// The menu model as a GtkMenuBar. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <gtk/gtk.h>

#include "host-app/menubar/menu_model.hpp"

namespace velmora::host::menubar {

// Called with the id of the clicked item ("vm:...").
using MenuEventHandler = std::function<void(std::string_view id)>;

// A counted reference to a bar; the last one gone releases it.
using MenuBar = std::shared_ptr<GtkWidget>;

// A new GtkMenuBar holding `menus`: submenus as GtkMenuItem with a GtkMenu, check items as
// GtkCheckMenuItem (their state set without emitting a click), separators as
// GtkSeparatorMenuItem. Each plain and check item's "activate" calls `on_event` with its id.
// Texts are shown as they are (no mnemonics, no accelerators).
MenuBar build_menu_bar(std::span<const MenuItem> menus, MenuEventHandler on_event);

}  // namespace velmora::host::menubar
