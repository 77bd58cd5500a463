// Real windows on the test's own X server: pages served on 127.0.0.1 drive the page commands
// through the bridge, and the answers, refusals and window events are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "gui_env.hpp"
#include "host-app/context/permissions.hpp"
#include "host-app/menubar/menu_store.hpp"
#include "host-app/save/save_state.hpp"
#include "host-app/shell/commands.hpp"
#include "host-app/shell/host_commands.hpp"
#include "host-app/shell/tray_view.hpp"
#include "host-app/shell/viewer.hpp"
#include "host-app/shell/window_size.hpp"
#include "host-app/shell/windows.hpp"
#include "host-app/tray/texts.hpp"

// Xlib, for the window's geometry as the X server has it; its Status macro would hide ours.
#include <gdk/gdkx.h>
#undef Status

namespace velmora::host::shell {
namespace {

namespace fs = std::filesystem;
using testing::DesktopSession;
using testing::PageServer;
using testing::spin_until;

// In a frame, the page tells its parent what of the bridge it can see.
const char* const kPage =
    "<!doctype html><html><head><title>t</title><script>"
    "if (window !== window.top) {"
    "  const h = window.webkit && window.webkit.messageHandlers;"
    "  window.top.postMessage(typeof window.__velmora + ' ' + String(h && h.velmora), '*');"
    "}</script></head><body>page</body></html>";

// Calls a command from the page and answers {"ok": value} or {"err": text, "type": ...}.
const char* const kInvoke = R"JS(
  const call = JSON.parse(a);
  try {
    const args = call.raw ? new Uint8Array(call.raw) : call.args;
    const r = await window.__velmora.invoke(call.name, args, call.options);
    return JSON.stringify({ ok: r });
  } catch (e) {
    return JSON.stringify({ err: e, type: typeof e });
  }
)JS";

class Windowed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new DesktopSession;
    if (session_->ready()) {
      session_->enter();
      gtk_ok_ = gtk_init_check(nullptr, nullptr);
    }
  }
  static void TearDownTestSuite() {
    // The X connection stays open: nothing reads it once the tests have ended.
    delete session_;
  }

  void SetUp() override {
    ASSERT_TRUE(session_->ready()) << "no Xvfb or dbus-daemon";
    ASSERT_TRUE(gtk_ok_);
    auto permissions = builtin_permission_table();
    ASSERT_TRUE(permissions) << permissions.error().full();
    origin_->set(pinned_.port());
    auto table = std::make_shared<CommandTable>(*permissions, origin_);
    table->set_in_place("quit_app", [this](const CommandCall& c) {
      return quit_app(c.label, [this] { ++quits_; });
    });
    table->set_in_place("report_js_error", [this](const CommandCall& c) {
      return report_js_error(c, [this](std::string_view label, const JsError& e) {
        reported_.push_back(std::string(label) + "|" + e.message + "|" + e.stack + "|" + e.page);
      });
    });
    // Echoes what arrived: the raw bytes and the save id header.
    table->set_in_place("save_write", [](const CommandCall& c) -> Answer {
      if (!c.raw) return std::unexpected(std::string("expected raw bytes"));
      auto id = c.headers.find("x-save-id");
      return nlohmann::json{{"bytes", *c.raw}, {"id", id == c.headers.end() ? "" : id->second}};
    });
    // Answers later from another thread, as the commands that run as tasks do.
    table->set("save_begin", [](CommandCall c, Responder respond) {
      std::thread([c = std::move(c), respond = std::move(respond)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        respond(nlohmann::json{{"id", 1}, {"name", c.args.value("name", "")}});
      }).detach();
    });
    table->set_in_place("viewer_menu_sync", [](const CommandCall&) { return nlohmann::json(); });
    windows_ = std::make_shared<Windows>(table, origin_);
    windows_->on_destroyed([this](const std::string& label) { destroyed_.push_back(label); });
  }

  void TearDown() override {
    windows_.reset();
    spin_until([] { return false; }, std::chrono::milliseconds(50));
  }

  WebKitWebView* open(const std::string& label, const std::string& url, bool pinned = true) {
    WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.url = url;
    spec.size = {400, 300};
    spec.pinned_navigation = pinned;
    auto w = windows_->open(spec, nullptr);
    EXPECT_TRUE(w) << w.error();
    WebKitWebView* view = windows_->view(label);
    EXPECT_TRUE(view && wait_bridge(view)) << label;
    return view;
  }

  // The page script's answer as text; empty when it did not come.
  static std::string js(WebKitWebView* view, const std::string& body, const std::string& arg) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "a", "s", arg.c_str());
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            char* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            o->text = std::string("script failed: ") + (error ? error->message : "?");
            g_clear_error(&error);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }));
    return out.text;
  }

  static bool wait_bridge(WebKitWebView* view) {
    if (!spin_until([&] { return !webkit_web_view_is_loading(view); })) return false;
    return js(view, "return typeof window.__velmora;", "") == "object";
  }

  static nlohmann::json invoke(WebKitWebView* view, nlohmann::json call) {
    auto text = js(view, kInvoke, call.dump());
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  static nlohmann::json refused(const std::string& name) {
    return {{"err", "command " + name + " not allowed here"}, {"type", "string"}};
  }

  static DesktopSession* session_;
  static bool gtk_ok_;
  PageServer pinned_{kPage};
  PageServer other_{kPage};
  std::shared_ptr<PinnedOrigin> origin_ = std::make_shared<PinnedOrigin>();
  std::shared_ptr<Windows> windows_;
  int quits_ = 0;
  std::vector<std::string> reported_;
  std::vector<std::string> destroyed_;
};

DesktopSession* Windowed::session_ = nullptr;
bool Windowed::gtk_ok_ = false;

TEST_F(Windowed, MainPageDrivesTheCommands) {
  WebKitWebView* view = open("main", pinned_.origin() + "/#t=token");
  ASSERT_TRUE(view);
  using nlohmann::json;
  struct Case {
    json call, answer;
  };
  const std::vector<Case> cases = {
      {{{"name", "report_js_error"}, {"args", {{"message", "boom"}, {"stack", "at f"}}}},
       {{"ok", nullptr}}},
      {{{"name", "report_js_error"}, {"args", {{"message", " \n "}}}}, {{"ok", nullptr}}},
      {{{"name", "report_js_error"}, {"args", {{"message", 5}}}},
       {{"err", "invalid args `message` for command `report_js_error`: expected a string"},
        {"type", "string"}}},
      {{{"name", "save_write"},
        {"raw", {0, 1, 2, 255}},
        {"options", {{"headers", {{"X-Save-Id", "+7"}}}}}},
       {{"ok", {{"bytes", {0, 1, 2, 255}}, {"id", "+7"}}}}},
      {{{"name", "save_write"}, {"args", {{"a", 1}}}},
       {{"err", "expected raw bytes"}, {"type", "string"}}},
      {{{"name", "save_begin"}, {"args", {{"dir", "/d"}, {"name", "보고서.pdf"}}}},
       {{"ok", {{"id", 1}, {"name", "보고서.pdf"}}}}},
      {{{"name", "viewer_menu_sync"}, {"args", json::object()}}, refused("viewer_menu_sync")},
      {{{"name", "Quit_app"}}, {{"err", "unknown command"}, {"type", "string"}}},
      {{{"name", "quit_app"}}, {{"ok", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoke(view, c.call), c.answer) << c.call.dump();
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(reported_, std::vector<std::string>{"main|boom|at f|"});
  // The handler itself is out of the page's reach (and so out of its frames' reach).
  EXPECT_EQ(js(view,
               "const h = window.webkit && window.webkit.messageHandlers;"
               "return String(h && h.velmora);",
               ""),
            "undefined");

  // Navigation away from the pinned origin is refused; within it, it goes ahead.
  js(view, "location.href = a; return '';", other_.origin() + "/elsewhere");
  js(view, "location.href = a; return '';", pinned_.origin() + "/second");
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string(uri) == pinned_.origin() + "/second" &&
           !webkit_web_view_is_loading(view);
  }));
  EXPECT_EQ(other_.requests(), 0);
  EXPECT_EQ(invoke(view, {{"name", "quit_app"}}), (json{{"ok", nullptr}}));
}

TEST_F(Windowed, OtherWindowsAndPorts) {
  using nlohmann::json;
  WebKitWebView* notice = open("notice", pinned_.origin() + "/notice.html#t=token");
  ASSERT_TRUE(notice);
  EXPECT_EQ(invoke(notice, {{"name", "report_js_error"}, {"args", {{"message", "x"}}}}),
            refused("report_js_error"));
  EXPECT_EQ(invoke(notice, {{"name", "quit_app"}}), refused("quit_app"));

  // A viewer window through the hook, built on its own thread and the main loop.
  auto hook = make_open_viewer_hook(origin_, main_thread_viewer_builder(windows_, nullptr));
  std::expected<void, std::string> opened;
  std::thread caller(
      [&] { opened = (*hook)(pinned_.origin() + "/index.html#device=1", "사무실 PC"); });
  caller.join();
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(spin_until([&] { return windows_->window("viewer-0") != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(windows_->window("viewer-0")), "Velmora · 사무실 PC");
  WebKitWebView* viewer = windows_->view("viewer-0");
  ASSERT_TRUE(wait_bridge(viewer));
  EXPECT_EQ(invoke(viewer, {{"name", "quit_app"}}), refused("quit_app"));
  EXPECT_EQ(invoke(viewer, {{"name", "viewer_menu_sync"}, {"args", json::object()}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(viewer, {{"name", "report_js_error"}, {"args", {{"message", "v"}}}}),
            (json{{"ok", nullptr}}));
  EXPECT_NE(windows_->menu_slot("viewer-0"), nullptr);
  // A frame from another server inside the page reaches neither the bridge nor the handler.
  EXPECT_EQ(js(viewer,
               "return await new Promise(done => {"
               "  window.addEventListener('message', m => done(String(m.data)), { once: true });"
               "  const f = document.createElement('iframe');"
               "  f.src = a;"
               "  document.body.appendChild(f);"
               "});",
               other_.origin() + "/frame.html"),
            "undefined undefined");

  // The same page from another local server gets nothing.
  WebKitWebView* stray = open("viewer-9", other_.origin() + "/index.html", false);
  ASSERT_TRUE(stray);
  EXPECT_EQ(invoke(stray, {{"name", "report_js_error"}, {"args", {{"message", "x"}}}}),
            refused("report_js_error"));
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(reported_, std::vector<std::string>{"viewer-0|v||"});

  gtk_widget_destroy(GTK_WIDGET(windows_->window("viewer-0")));
  EXPECT_EQ(destroyed_, std::vector<std::string>{"viewer-0"});
  EXPECT_EQ(windows_->labels(), (std::vector<std::string>{"notice", "viewer-9"}));
}

// Takes connections and reads their requests, but never answers: a navigation to it stays
// provisional while the page that started it is still shown.
class HoldingServer {
 public:
  HoldingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      socket_ = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      boost::asio::async_read_until(*socket_, buf_, "\r\n\r\n",
                                    [this](boost::system::error_code e, std::size_t) {
                                      if (!e) asked_ = true;
                                    });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  bool asked() const { return asked_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  boost::asio::streambuf buf_;
  std::atomic<bool> asked_{false};
  std::thread thread_;
};

// A call counts for the page that made it, not for the address the view shows when it arrives.
// A page's own navigation changes the view's address only when the new page commits, but a load
// the host starts changes it at once: while the held load stays provisional, the foreign page is
// still shown and calls.
TEST_F(Windowed, ACallIsAdmittedForThePageThatMadeIt) {
  HoldingServer host_pages;
  origin_->set(host_pages.port());
  WebKitWebView* view = open("viewer-3", other_.origin() + "/foreign.html", false);
  ASSERT_TRUE(view);
  EXPECT_EQ(invoke(view, {{"name", "report_js_error"}, {"args", {{"message", "x"}}}}),
            refused("report_js_error"));
  webkit_web_view_load_uri(view, (host_pages.origin() + "/index.html").c_str());
  ASSERT_TRUE(spin_until([&] { return host_pages.asked(); }));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), host_pages.origin() + "/index.html");
  EXPECT_EQ(js(view, "return location.href;", ""), other_.origin() + "/foreign.html");
  EXPECT_EQ(invoke(view, {{"name", "report_js_error"}, {"args", {{"message", "raced"}}}}),
            refused("report_js_error"));
  EXPECT_TRUE(reported_.empty());
  webkit_web_view_stop_loading(view);
}

// The save, pick and menu commands of the libraries, wired as the desktop host wires them.
TEST_F(Windowed, SavesAndMenusThroughTheHostCommands) {
  using nlohmann::json;
  velmora::testing::TempDir folder;
  auto permissions = builtin_permission_table();
  ASSERT_TRUE(permissions);
  auto table = std::make_shared<CommandTable>(*permissions, origin_);
  boost::asio::thread_pool pool(2);
  HostCommandParts parts{
      std::make_shared<save::SaveState>(), std::make_shared<menubar::MenuStore>(), {}, &pool};
  auto windows = std::make_shared<Windows>(table, origin_);
  parts.windows = windows;
  add_host_commands(*table, parts);
  windows->on_destroyed([parts](const std::string& label) { forget_window(parts, label); });
  windows_ = windows;

  WebKitWebView* view = open("viewer-0", pinned_.origin() + "/index.html#device=1", false);
  ASSERT_TRUE(view);
  const std::string dir = folder.path().string();
  parts.saves->remember_download_dir("viewer-0", dir);
  struct Case {
    json call, answer;
  };
  const std::vector<Case> cases = {
      {{{"name", "save_begin"}, {"args", {{"dir", dir}, {"name", "re:port.pdf"}}}},
       {{"ok", {{"id", 1}, {"name", "re_port.pdf"}}}}},
      {{{"name", "save_write"},
        {"raw", {104, 105}},
        {"options", {{"headers", {{"x-save-id", "1"}}}}}},
       {{"ok", nullptr}}},
      {{{"name", "save_write"}, {"raw", {33}}}, {{"err", "missing save id"}, {"type", "string"}}},
      {{{"name", "save_end"}, {"args", {{"id", 1}}}}, {{"ok", nullptr}}},
      {{{"name", "save_end"}, {"args", {{"id", 1}}}},
       {{"err", "unknown save"}, {"type", "string"}}},
      {{{"name", "save_begin"}, {"args", {{"dir", dir}, {"name", "part.bin"}}}},
       {{"ok", {{"id", 2}, {"name", "part.bin"}}}}},
      {{{"name", "pick_launch_file"}}, refused("pick_launch_file")},
      {{{"name", "viewer_menu_sync"}, {"args", {{"state", {{"connected", true}}}}}},
       {{"ok", nullptr}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoke(view, c.call), c.answer) << c.call.dump();
  EXPECT_EQ(velmora::testing::read_file(folder.path() / "re_port.pdf"), "hi");
  GList* bars = gtk_container_get_children(GTK_CONTAINER(windows->menu_slot("viewer-0")));
  ASSERT_EQ(g_list_length(bars), 1u);
  EXPECT_TRUE(GTK_IS_MENU_BAR(bars->data));
  g_list_free(bars);
  EXPECT_EQ(parts.menus->size(), 1u);
  // A refused state keeps the bar.
  auto bad =
      invoke(view, {{"name", "viewer_menu_sync"}, {"args", {{"state", {{"connected", nullptr}}}}}});
  EXPECT_TRUE(bad.contains("err")) << bad.dump();

  // Closing the window drops its open save with the partial file, and its menu.
  ASSERT_TRUE(fs::exists(folder.path() / "part.bin"));
  gtk_widget_destroy(GTK_WIDGET(windows->window("viewer-0")));
  EXPECT_FALSE(fs::exists(folder.path() / "part.bin"));
  EXPECT_TRUE(fs::exists(folder.path() / "re_port.pdf"));
  EXPECT_EQ(parts.menus->size(), 0u);
}

// The X window's position on the root and its size, as the server has them.
struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XGeometry&) const = default;
};
XGeometry x_geometry(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface) return {};
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(surface));
  const ::Window xid = gdk_x11_window_get_xid(surface);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, xid, &a)) return {};
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, xid, a.root, 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

TEST_F(Windowed, TheNoticeTakesTheTraySizesInTheCornerOfTheWorkArea) {
  auto w = windows_->open(notice_window_spec(pinned_.origin() + "/notice.html#t=token"), nullptr);
  ASSERT_TRUE(w) << w.error();
  GtkWindow* notice = *w;
  place_notice(notice, 320, 120);
  gtk_widget_show(GTK_WIDGET(notice));
  // The work area is the whole 1280 x 1024 screen (no panel).
  struct Case {
    tray::Size size;
    XGeometry want;
  };
  const Case cases[] = {
      {tray::kNoticeCreated, {960, 904, 320, 120}},
      {tray::notice_size(2, false, false), {960, 798, 320, 226}},
      {tray::notice_size(1, true, false), {1216, 994, 64, 30}},  // collapsed
      {tray::notice_size(1, false, true), {960, 812, 320, 212}},
      {tray::Size{320, 1500}, {960, 0, 320, 1500}},  // taller than the work area
      {tray::kNoticeCreated, {960, 904, 320, 120}},
  };
  for (const Case& c : cases) {
    place_notice(notice, c.size.width, c.size.height);
    EXPECT_TRUE(spin_until([&] { return x_geometry(notice) == c.want; }, std::chrono::seconds(5)))
        << c.size.width << "x" << c.size.height << ": " << x_geometry(notice).x << ","
        << x_geometry(notice).y << " " << x_geometry(notice).width << "x"
        << x_geometry(notice).height;
  }
  gtk_widget_hide(GTK_WIDGET(notice));
}

TEST_F(Windowed, SizeFromThePrimaryMonitor) {
  auto area = primary_work_area();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 1280);
  EXPECT_EQ(area->height, 1024);
  EXPECT_EQ(fit_window_size(Size{1280, 800}), (Size{1240, 800}));
}

}  // namespace
}  // namespace velmora::host::shell
