#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "host-app/tray/tests/session_bus.hpp"
#include "host-app/tray/tray_icon.hpp"
#include "platform/testing/files.hpp"

namespace velmora::host::tray {
namespace {

using testing::MainThread;
using testing::MockService;
using testing::SessionBus;
using testing::text_arg;

const std::string kItemIface = "org.kde.StatusNotifierItem";
const std::string kMenuIface = "com.canonical.dbusmenu";

std::string watcher_template() {
  return velmora::testing::source_dir() + "/host-app/tray/tests/sni_watcher.py";
}

TEST(TrayPixels, RgbaToArgbNetworkOrder) {
  struct Case {
    std::vector<std::uint8_t> rgba, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x11, 0x22, 0x33, 0x44}, {0x44, 0x11, 0x22, 0x33}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {4, 1, 2, 3, 8, 5, 6, 7}},
      {{1, 2, 3, 4, 5}, {4, 1, 2, 3}},  // a partial pixel is left out
  };
  for (const auto& c : cases)
    EXPECT_EQ(argb32_network_order(c.rgba), c.want);
}

struct Clicks {
  std::mutex mu;
  std::vector<std::string> items;
  int activations = 0;
};

// One item of a dbusmenu layout.
struct Entry {
  std::string label, type;
  bool enabled = true;
  gint id = 0;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> layout_of(const std::string& bus_name) {
  std::vector<Entry> out;
  const gchar* all_properties[] = {nullptr};
  GVariant* reply =
      SessionBus::get().call(bus_name, std::string(TrayIcon::kMenuPath), kMenuIface, "GetLayout",
                             g_variant_new("(ii^as)", 0, -1, all_properties), false);
  if (!reply) return out;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(item, 1);
    Entry e;
    g_variant_get_child(item, 0, "i", &e.id);
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

class TrayItem : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionBus::get();
    TrayOptions o;
    o.tooltip = "Velmora · 내 코드 받는 중 · 연결 0";
    o.icon = {2, 1, {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80}};
    o.menu = tray_menu(version_text("0.2.4"));
    o.on_menu = [c = clicks_](const std::string& id) {
      std::lock_guard lock(c->mu);
      c->items.push_back(id);
    };
    o.on_activate = [c = clicks_] {
      std::lock_guard lock(c->mu);
      ++c->activations;
    };
    auto made = main_.run([&] { return TrayIcon::create(std::move(o)); });
    ASSERT_TRUE(made) << made.error().full();
    tray_ = std::move(*made);
    name_ = tray_->bus_name();
    ASSERT_TRUE(testing::eventually([&] { return SessionBus::get().has_owner(name_); }));
  }
  void TearDown() override {
    main_.run([&] { tray_.reset(); });
  }

  GVariant* property(const std::string& name) {
    GVariant* r = SessionBus::get().call(name_, std::string(TrayIcon::kObjectPath),
                                         "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", kItemIface.c_str(), name.c_str()));
    if (!r) return nullptr;
    GVariant* boxed = g_variant_get_child_value(r, 0);
    GVariant* v = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(r);
    return v;
  }
  std::string text_property(const std::string& name) {
    GVariant* v = property(name);
    if (!v) return "<none>";
    gchar* printed = g_variant_print(v, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(v);
    return out;
  }
  std::vector<std::string> clicked() {
    std::lock_guard lock(clicks_->mu);
    return clicks_->items;
  }
  int activations() {
    std::lock_guard lock(clicks_->mu);
    return clicks_->activations;
  }

  MainThread main_;
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
  std::unique_ptr<TrayIcon> tray_;
  std::string name_;
};

// Registered once a watcher is there, and again when a new watcher comes up.
TEST_F(TrayItem, RegistersWithEachWatcher) {
  for (int round = 0; round < 2; ++round) {
    MockService watcher("org.kde.StatusNotifierWatcher", {"--template", watcher_template()});
    std::vector<GVariant*> calls;
    ASSERT_TRUE(testing::eventually([&] {
      calls = watcher.calls("/StatusNotifierWatcher", "RegisterStatusNotifierItem");
      return !calls.empty();
    })) << "round "
        << round;
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(text_arg(calls[0], 0), name_);
    for (auto* c : calls)
      g_variant_unref(c);
  }
}

TEST_F(TrayItem, PropertiesOverTheBus) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"Id", "'tray'"},
      {"Category", "'ApplicationStatus'"},
      {"Status", "'Active'"},
      {"Title", "'Velmora'"},
      {"ItemIsMenu", "false"},
      {"Menu", "'/MenuBar'"},
      // ARGB32 in network byte order.
      {"IconPixmap", "[(2, 1, [0xff, 0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60])]"},
      {"ToolTip",
       "('', [(2, 1, [0xff, 0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60])], "
       "'Velmora · 내 코드 받는 중 · 연결 0', '')"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_property(c.name), c.want) << c.name;

  // A new tooltip is announced; its second line becomes the tooltip's text.
  std::atomic<int> announced{0};
  GMainContext* here = g_main_context_new();
  g_main_context_push_thread_default(here);
  guint sub = g_dbus_connection_signal_subscribe(
      SessionBus::get().connection(), name_.c_str(), kItemIface.c_str(), "NewToolTip", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { ++*static_cast<std::atomic<int>*>(data); },
      &announced, nullptr);
  SessionBus::get().has_owner(name_);  // a round trip: the bus has the match rule now
  main_.run([&] {
    tray_->set_tooltip("Velmora · 내 코드 123 456 7890 · 연결 1\n업데이트 1.2.3 대기 중");
  });
  EXPECT_TRUE(testing::eventually([&] {
    while (g_main_context_iteration(here, FALSE)) {
    }
    return announced.load() == 1;
  }));
  g_dbus_connection_signal_unsubscribe(SessionBus::get().connection(), sub);
  g_main_context_pop_thread_default(here);
  g_main_context_unref(here);
  GVariant* tip = property("ToolTip");
  ASSERT_NE(tip, nullptr);
  const char *title = nullptr, *text = nullptr;
  g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
  EXPECT_STREQ(title, "Velmora · 내 코드 123 456 7890 · 연결 1");
  EXPECT_STREQ(text, "업데이트 1.2.3 대기 중");
  g_variant_unref(tip);
}

TEST_F(TrayItem, MenuLayoutClicksAndActivation) {
  std::vector<Entry> layout;
  ASSERT_TRUE(testing::eventually([&] {
    layout = layout_of(name_);
    return layout.size() == 5;
  }));
  std::vector<Entry> want{{"Velmora 0.2.4", "", false, layout[0].id},
                          {"", "separator", true, layout[1].id},
                          {"열기", "", true, layout[2].id},
                          {"접속 현황 보기", "", true, layout[3].id},
                          {"종료", "", true, layout[4].id}};
  EXPECT_EQ(layout, want);

  for (gint id : {layout[2].id, layout[4].id}) {
    GVariant* r =
        SessionBus::get().call(name_, std::string(TrayIcon::kMenuPath), kMenuIface, "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  EXPECT_TRUE(testing::eventually([&] { return clicked().size() == 2; }));
  EXPECT_EQ(clicked(), (std::vector<std::string>{"open", "quit"}));

  GVariant* r = SessionBus::get().call(name_, std::string(TrayIcon::kObjectPath), kItemIface,
                                       "Activate", g_variant_new("(ii)", 10, 20));
  if (r) g_variant_unref(r);
  r = SessionBus::get().call(name_, std::string(TrayIcon::kObjectPath), kItemIface,
                             "SecondaryActivate", g_variant_new("(ii)", 10, 20));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(testing::eventually([&] { return activations() == 1; }));
  EXPECT_EQ(clicked().size(), 2u) << "only the left click activates";

  // The version item's text changes live.
  main_.run([&] { tray_->set_item_text("version", "업데이트 내려받는 중… 1.2.3 (42%)"); });
  EXPECT_TRUE(testing::eventually([&] {
    auto now = layout_of(name_);
    return !now.empty() && now[0].label == "업데이트 내려받는 중… 1.2.3 (42%)";
  }));
}

TEST(TrayIconCreate, IconMustMatchItsSize) {
  SessionBus::get();
  MainThread main;
  struct Case {
    TrayImage icon;
    std::string error;
  };
  const Case cases[] = {
      {{2, 2, std::vector<std::uint8_t>(15)}, "tray icon: 15 bytes of pixels for 2 x 2"},
      {{0, 0, {}}, "tray icon: 0 bytes of pixels for 0 x 0"},
      {{-1, -4, std::vector<std::uint8_t>(16)}, "tray icon: 16 bytes of pixels for -1 x -4"},
  };
  for (const auto& c : cases) {
    TrayOptions o;
    o.icon = c.icon;
    auto made = main.run([&] { return TrayIcon::create(o); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().full(), c.error);
  }
}

}  // namespace
}  // namespace velmora::host::tray
