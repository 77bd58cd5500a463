// Real GTK bars on a real display (run under xvfb-run).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "host-app/menubar/menu_bar.hpp"
#include "host-app/menubar/menu_model.hpp"
#include "host-app/menubar/menu_state.hpp"
#include "host-app/menubar/menu_store.hpp"

namespace velmora::host::menubar {
namespace {

// The cap keeps a source that always has another event ready from hanging the test.
void drain_events() {
  for (int i = 0; i < 10000 && gtk_events_pending(); ++i)
    gtk_main_iteration_do(FALSE);
}

// The list cells belong to the caller and are freed here; the widgets stay the container's, so the
// pointers are good only while it holds them.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next)
    out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// Reads a menu shell back as the model; a clickable item's id is what activating it reports.
std::vector<MenuItem> read_back(GtkWidget* shell, std::vector<std::string>& events) {
  std::vector<MenuItem> out;
  for (GtkWidget* w : children(shell)) {
    MenuItem m;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    // A missing label reads as empty text, the same as the model gives a separator.
    m.text = label ? label : "";
    m.enabled = gtk_widget_get_sensitive(w);
    // Separators are sorted out first: they are menu items without a submenu too, and would
    // otherwise be activated below and fail for sending no event.
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      m.kind = ItemKind::Separator;
    } else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) {
      m.kind = ItemKind::Submenu;
      m.items = read_back(sub, events);
    } else {
      m.kind = GTK_IS_CHECK_MENU_ITEM(w) ? ItemKind::Check : ItemKind::Plain;
      // The mark is read before the activation below, because activating a check item flips it.
      // For the same reason a bar that was read back once no longer shows the marks of its state.
      if (m.kind == ItemKind::Check)
        m.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
      // Emptied for each item, so the count below speaks of this one activation. Activating from
      // code also reaches greyed-out items, which is how their ids can be read.
      events.clear();
      gtk_menu_item_activate(GTK_MENU_ITEM(w));
      EXPECT_EQ(events.size(), 1u) << m.text;
      if (!events.empty()) m.id = events.back();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A top-level window with the bar above an empty area, as the shell lays out a viewer window.
struct TestWindow {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* bar = nullptr;
  bool refuse = false;

  TestWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The filler is packed from the end and the bar later from the start, which leaves the bar on
    // top.
    gtk_box_pack_end(GTK_BOX(box), gtk_drawing_area_new(), TRUE, TRUE, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
    gtk_widget_show_all(window);
    drain_events();
  }
  ~TestWindow() {
    gtk_widget_destroy(window);
    drain_events();
  }
  SetMenuBar setter() {
    // The setter points back at this window, so it must not be called after the window is gone.
    return [this](GtkWidget* b) -> Status {
      // Refusing comes before any change, so the previous bar stays in place.
      if (refuse) return fail("window is gone");
      // This drops the box's reference. The store has already let go of the old bar during a
      // rebuild, so unless someone else holds a share it is destroyed here and must not be used
      // afterwards.
      if (bar) gtk_container_remove(GTK_CONTAINER(box), bar);
      bar = b;
      gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
      gtk_box_reorder_child(GTK_BOX(box), b, 0);
      return {};
    };
  }
};

struct Recorder {
  std::vector<std::string> events;
  MenuEventHandler handler() {
    // The id is copied, since the view need not outlast the call. The recorder itself must outlive
    // the bars that use its handler.
    return [this](std::string_view id) { events.emplace_back(id); };
  }
};

TEST(MenuBarGui, BuiltBarReadsBackAsTheModel) {
  // The states cover the defaults, a connection without input tools, and one with them. Their
  // labels and ids hold characters with a meaning elsewhere: "_F1 &x" must not turn into a
  // mnemonic or markup, and the two specials with the same id must both survive.
  const std::vector<const char*> states = {
      "{}",
      R"({"connected":true,"specials":[["ctrl-alt-del","Ctrl+Alt+Del"],["a_b","_F1 &x"]],
          "muted":true,"quality":"medium","recording":true,"recordEnabled":true})",
      R"({"connected":true,"inputTools":true,"specials":[["q\"\\","F1"],["q\"\\","F2"]],
          "viewOnly":true,"inputMode":"text","follow":true})",
  };
  for (const char* json : states) {
    auto state = read_menu_state(json);
    ASSERT_TRUE(state) << state.error().full();
    Recorder rec;
    TestWindow win;
    MenuStore store;
    ASSERT_TRUE(build_viewer_menu(store, "viewer-0", *state, rec.handler(), win.setter()));
    drain_events();
    ASSERT_NE(win.bar, nullptr);
    EXPECT_TRUE(GTK_IS_MENU_BAR(win.bar));
    EXPECT_TRUE(gtk_widget_get_mapped(win.bar)) << json;
    EXPECT_EQ(store.find("viewer-0").get(), win.bar);
    // Setting check marks while building is no click.
    EXPECT_TRUE(rec.events.empty()) << json;
    // The expected value comes from menu_table itself, so this checks only the step from model to
    // widgets; the table's content has its own tests.
    EXPECT_EQ(read_back(win.bar, rec.events), menu_table(*state)) << json;
  }
}

TEST(MenuBarGui, ClickOnAnItemReportsItsIdOnce) {
  Recorder rec;
  auto state = read_menu_state(R"({"connected":true,"quality":"low"})");
  ASSERT_TRUE(state);
  MenuBar bar = build_menu_bar(menu_table(*state), rec.handler());
  // The path goes by position: entry 2 of the bar is the settings menu, its entry 0 the quality
  // submenu, and entry 1 of that is medium. The bar is in no window here, as activation does not
  // need one.
  auto settings = children(bar.get()).at(2);
  auto quality = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(settings))).at(0);
  auto medium = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(quality))).at(1);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(medium)), "보통");
  gtk_menu_item_activate(GTK_MENU_ITEM(medium));
  EXPECT_EQ(rec.events, std::vector<std::string>{"vm:quality:medium"});
}

TEST(MenuBarGui, StoreKeepsOneBarPerWindow) {
  Recorder rec;
  MenuStore store;
  TestWindow w0, w1;
  auto state = read_menu_state(R"({"connected":true})");
  ASSERT_TRUE(state);

  ASSERT_TRUE(build_viewer_menu(store, "viewer-0", *state, rec.handler(), w0.setter()));
  ASSERT_TRUE(build_viewer_menu(store, "viewer-1", *state, rec.handler(), w1.setter()));
  GtkWidget* first0 = w0.bar;
  GtkWidget* bar1 = w1.bar;
  // GLib sets the variable to null when the object is destroyed, which makes the release visible
  // without touching freed memory.
  g_object_add_weak_pointer(G_OBJECT(first0), reinterpret_cast<gpointer*>(&first0));

  // The same state again: a new bar, one entry, the old bar released; the other window untouched.
  ASSERT_TRUE(build_viewer_menu(store, "viewer-0", *state, rec.handler(), w0.setter()));
  // Null here means both holders let go: the store when the entry was replaced, the box when the
  // setter removed the bar.
  EXPECT_EQ(first0, nullptr);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.find("viewer-0").get(), w0.bar);
  EXPECT_EQ(store.find("viewer-1").get(), bar1);
  EXPECT_EQ(w1.bar, bar1);

  // A state the reader refuses: the refusal is answered, the bar and the entry stay.
  GtkWidget* before = w0.bar;
  // A null flag, a special without its label, and an array whose first element is no boolean.
  for (const char* bad : {R"({"connected":null})", R"({"specials":[{"id":"a"}]})", "[1]"}) {
    auto r = viewer_menu_sync(store, "viewer-0", bad, rec.handler(), w0.setter());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(
        r.error().full().starts_with("invalid args `state` for command `viewer_menu_sync`: "))
        << r.error().full();
  }
  EXPECT_EQ(w0.bar, before);
  EXPECT_EQ(store.find("viewer-0").get(), before);

  // Not a viewer window: refused, nothing changes.
  for (const char* label : {"main", "notice", "viewer", ""}) {
    // The state "{}" is valid, so the refusal can come only from the label; "viewer" fails for
    // want of the dash.
    auto r = viewer_menu_sync(store, label, "{}", rec.handler(), w0.setter());
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().full(), "not a viewer window");
  }
  EXPECT_EQ(w0.bar, before);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.find("main"), nullptr);

  // The window refuses the bar: the failure is answered, the store holds the new bar, the window
  // keeps its previous one.
  w0.refuse = true;
  auto r = build_viewer_menu(store, "viewer-0", *state, rec.handler(), w0.setter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "window is gone");
  EXPECT_EQ(w0.bar, before);
  // After the failure store and window disagree: the stored bar is in no container and lives by
  // the store's share alone.
  EXPECT_NE(store.find("viewer-0").get(), before);
  EXPECT_NE(store.find("viewer-0"), nullptr);

  // Forgetting: only that label's entry goes; an unknown label is no error.
  GtkWidget* stored0 = store.find("viewer-0").get();
  // The share returned by find above is already gone, so forgetting the entry must destroy this
  // bar at once.
  g_object_add_weak_pointer(G_OBJECT(stored0), reinterpret_cast<gpointer*>(&stored0));
  store.forget_viewer_menu("viewer-0");
  EXPECT_EQ(stored0, nullptr);
  EXPECT_EQ(store.find("viewer-0"), nullptr);
  // Forgetting twice, or forgetting a label that was never stored, must leave viewer-1 alone.
  store.forget_viewer_menu("viewer-0");
  store.forget_viewer_menu("viewer-9");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.find("viewer-1").get(), bar1);
  // Holds for the whole test: no rebuild, refusal or release may look like a click.
  EXPECT_TRUE(rec.events.empty());
}

}  // namespace
}  // namespace velmora::host::menubar

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The checking form returns false without a display, so the program can give a reason and a
  // failing exit code.
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
