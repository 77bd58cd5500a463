/*
 * Builds GTK menu widgets from the menu model and leads their activation back to one handler.
 * make_menu and make_item call each other, so submenus nest to whatever depth the model has. The
 * handler is shared by all clickable items, while each keeps its own id in the data of its signal
 * connection. The finished bar comes back as an owner of one GTK reference.
 */
#include "host-app/menubar/menu_bar.hpp"

#include <string>
#include <utility>

namespace velmora::host::menubar {
namespace {

// Owned by the signal connection, not by the builder, so a click still finds handler and id after
// build_menu_bar has returned.
struct Activation {
  std::shared_ptr<const MenuEventHandler> handler;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* a = static_cast<const Activation*>(data);
  // An empty std::function would throw when called, so without a handler a click does nothing.
  if (*a->handler) (*a->handler)(a->id);
}

void free_activation(gpointer data, GClosure*) {
  delete static_cast<Activation*>(data);
}

GtkWidget* make_item(const MenuItem& item, const std::shared_ptr<const MenuEventHandler>& handler);

GtkWidget* make_menu(std::span<const MenuItem> items,
                     const std::shared_ptr<const MenuEventHandler>& handler) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& i : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(i, handler));
  return menu;
}

GtkWidget* make_item(const MenuItem& item, const std::shared_ptr<const MenuEventHandler>& handler) {
  GtkWidget* w = nullptr;
  switch (item.kind) {
    case ItemKind::Separator:
      w = gtk_separator_menu_item_new();
      // A separator leaves early: the model's enabled flag is not applied to it.
      gtk_widget_show(w);
      return w;
    case ItemKind::Submenu:
      w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), make_menu(item.items, handler));
      break;
    case ItemKind::Plain:
    case ItemKind::Check: {
      w = item.kind == ItemKind::Check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                       : gtk_menu_item_new_with_label(item.text.c_str());
      gulong id =
          g_signal_connect_data(w, "activate", G_CALLBACK(on_activate),
                                new Activation{handler, item.id}, free_activation, GConnectFlags{});
      if (item.kind == ItemKind::Check) {
        // Setting the state emits "toggled" and "activate": that is no click.
        g_signal_handler_block(w, id);
        // A new check item starts unmarked, so this emits only when checked is true.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        g_signal_handler_unblock(w, id);
      }
      break;
    }
  }
  gtk_widget_set_sensitive(w, item.enabled);
  gtk_widget_show_all(w);
  return w;
}

}  // namespace

MenuBar build_menu_bar(std::span<const MenuItem> menus, MenuEventHandler on_event) {
  auto handler = std::make_shared<const MenuEventHandler>(std::move(on_event));
  GtkWidget* bar = gtk_menu_bar_new();
  // A new widget's reference is floating; sinking it makes it the MenuBar's own, so taking the bar
  // out of a container does not destroy it while a MenuBar is held.
  g_object_ref_sink(bar);
  for (const MenuItem& m : menus)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_item(m, handler));
  gtk_widget_show(bar);
  return MenuBar(bar, [](GtkWidget* w) { g_object_unref(w); });
}

}  // namespace velmora::host::menubar
