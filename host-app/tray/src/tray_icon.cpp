#include "host-app/tray/tray_icon.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace velmora::host::tray {

namespace {

constexpr std::string_view kTarget = "host_app";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::string unique_bus_name() {
  static std::atomic<unsigned> next{1};
  return fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next++);
}

}  // namespace

std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

struct TrayIcon::Impl {
  TrayOptions options;
  std::vector<std::uint8_t> pixmap;  // ARGB32, network order
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GCancellable* cancel = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  bool name_owned = false;
  bool watcher_present = false;
  DbusmenuServer* menu = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items;
  std::map<DbusmenuMenuitem*, std::string> ids;

  ~Impl() {
    if (cancel) g_cancellable_cancel(cancel);
    g_clear_object(&cancel);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    for (auto& [item, id] : ids)
      g_signal_handlers_disconnect_by_data(item, this);
    g_clear_object(&menu);
    g_clear_object(&root);
    g_clear_pointer(&node, g_dbus_node_info_unref);
    g_clear_object(&bus);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!pixmap.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.data(), pixmap.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", options.icon.width, options.icon.height, bytes);
    }
    return g_variant_builder_end(&b);
  }
  static GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  GVariant* tooltip() const {
    // The first line is the tooltip's title, the rest its text.
    const std::string& t = options.tooltip;
    auto nl = t.find('\n');
    std::string title = t.substr(0, nl);
    std::string text = nl == std::string::npos ? std::string() : t.substr(nl + 1);
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), title.c_str(), text.c_str());
  }

  GVariant* property(const char* name) const {
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(options.id.c_str());
    if (n == "Title") return g_variant_new_string(options.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "ToolTip") return tooltip();
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
    return g_variant_new_string("");  // the icon names, theme path and movie: none
  }

  void emit(const char* signal) {
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, std::string(kObjectPath).c_str(),
                                       kItemInterface, signal, nullptr, &error))
      log::debug(kTarget, "tray signal {}: {}", signal, error->message);
  }

  void register_with_watcher() {
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        [](GObject* source, GAsyncResult* res, gpointer) {
          g_autoptr(GError) error = nullptr;
          g_autoptr(GVariant) reply = g_dbus_connection_call_finish(
              reinterpret_cast<GDBusConnection*>(source), res, &error);
          if (!reply && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            log::warn(kTarget, "cannot register the tray icon: {}", error->message);
        },
        nullptr);
  }

  void build_menu() {
    menu = dbusmenu_server_new(std::string(kMenuPath).c_str());
    root = dbusmenu_menuitem_new_with_id(0);
    gint next = 1;
    for (const auto& m : options.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next++);
      if (m.separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, m.text.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, m.enabled);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* it, guint, gpointer self) {
                           static_cast<Impl*>(self)->clicked(it);
                         }),
                         this);
        items.emplace(m.id, item);
        ids.emplace(item, m.id);
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);  // the root holds it
    }
    dbusmenu_server_set_root(menu, root);
  }

  void clicked(DbusmenuMenuitem* item) {
    auto it = ids.find(item);
    if (it != ids.end() && options.on_menu) options.on_menu(it->second);
  }
};

namespace {

const GDBusInterfaceVTable kVTable = {
    // Methods.
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
       GDBusMethodInvocation* call, gpointer data) {
      auto* self = static_cast<TrayIcon::Impl*>(data);
      g_dbus_method_invocation_return_value(call, nullptr);
      if (std::string_view(method) == "Activate" && self->options.on_activate)
        self->options.on_activate();
    },
    // Properties.
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
       gpointer data) -> GVariant* { return static_cast<TrayIcon::Impl*>(data)->property(name); },
    nullptr,
    {}};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
  const auto& icon = options.icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != std::uint64_t(icon.width) * std::uint64_t(icon.height) * 4)
    return fail("tray icon: {} bytes of pixels for {} x {}", icon.rgba.size(), icon.width,
                icon.height);

  auto impl = std::make_unique<Impl>();
  impl->pixmap = argb32_network_order(options.icon.rgba);
  impl->options = std::move(options);
  impl->bus_name = unique_bus_name();

  g_autoptr(GError) error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) return fail("tray icon: session bus: {}", error->message);
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  impl->object_id = g_dbus_connection_register_object(impl->bus, std::string(kObjectPath).c_str(),
                                                      impl->node->interfaces[0], &kVTable,
                                                      impl.get(), nullptr, &error);
  if (!impl->object_id) return fail("tray icon: export: {}", error->message);
  impl->build_menu();
  impl->cancel = g_cancellable_new();

  impl->own_id = g_bus_own_name_on_connection(
      impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        static_cast<Impl*>(data)->name_owned = false;
        log::warn(kTarget, "tray icon: lost the bus name {}", name);
      },
      impl.get(), nullptr);
  impl->watch_id = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->watcher_present = false;
      },
      impl.get(), nullptr);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::bus_name() const {
  return impl_->bus_name;
}

void TrayIcon::set_item_text(std::string_view id, const std::string& text) {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return;
  dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
}

void TrayIcon::set_tooltip(const std::string& text) {
  if (impl_->options.tooltip == text) return;
  impl_->options.tooltip = text;
  impl_->emit("NewToolTip");
}

}  // namespace velmora::host::tray
