// Clicks forwarded into real pages (WebKitGTK): the page hook receives each id intact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host-app/menubar/forward.hpp"
#include "protocol/json.hpp"

namespace velmora::host::menubar {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the main loop until `done` or 20 seconds have passed.
template <class F>
bool run_until(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // The iteration does not block, so the deadline is still checked when no event arrives; the
    // short sleep below keeps an idle wait from spinning.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

// The load handler keeps the address of this object, so a Page must stay where it was made.
// Destroying the window also takes down the view inside it.
struct Page {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  bool loaded = false;

  explicit Page(const char* html) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // Connected before the load starts, so the finished event cannot be missed. The signal fires
    // for several load stages; only the last one means that the page's inline script has run.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Page*>(p)->loaded = true;
                     }),
                     this);
    webkit_web_view_load_html(view, html, "http://127.0.0.1/");
  }
  ~Page() { gtk_widget_destroy(window); }

  // Evaluates `script` without waiting, as the forwarding does.
  void eval(const std::string& script) {
    // The length is given explicitly, and without a callback the result and any script error are
    // dropped.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The text value of `script`, or the evaluation's error.
  Result<std::string> value(const char* script) {
    // The optional tells "no answer yet" from an answer that is an error.
    struct Reply {
      std::optional<Result<std::string>> result;
    } reply;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer p) {
          GError* error = nullptr;
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          auto* r = static_cast<Reply*>(p);
          // A null value means the evaluation failed and error is set; it is owned here and must
          // be freed.
          if (!v) {
            r->result = fail("evaluate: {}", error->message);
            g_error_free(error);
            return;
          }
          // Any value is turned into text, so an undefined result reads "undefined". Both the text
          // and the value belong to the caller and are released once copied.
          char* text = jsc_value_to_string(v);
          r->result = std::string(text);
          g_free(text);
          g_object_unref(v);
        },
        &reply);
    if (!run_until([&] { return reply.result.has_value(); })) return fail("evaluate: timed out");
    return *reply.result;
  }
};

// The hook only collects ids in window.got, which the test reads back afterwards; the plain page
// has the list but no hook.
const char* kHookPage =
    "<script>window.got = []; window.__lvMenu = function (id) { window.got.push(id); };</script>";
const char* kPlainPage = "<script>window.got = [];</script>";

TEST(ForwardToPage, HookReceivesEachIdIntactInTheFocusedViewerOnly) {
  Page focused(kHookPage), other(kHookPage), bare(kPlainPage);
  ASSERT_TRUE(run_until([&] { return focused.loaded && other.loaded && bare.loaded; }));

  // The focus is a fixed answer rather than the real window's, so the test does not depend on a
  // window manager. The page is held by reference and must outlive the target.
  auto target = [](std::string label, Page& page, bool focus) {
    return MenuTarget{std::move(label), [focus] { return Result<bool>(focus); },
                      [&page](const std::string& s) { page.eval(s); }};
  };
  // The "main" target claims the focus but is no viewer, and it shares a page with the unfocused
  // viewer. An id sent to either of them would show up in that page's list.
  const std::vector<MenuTarget> targets = {target("main", other, true),
                                           target("viewer-0", other, false),
                                           target("viewer-1", focused, true)};
  // Each id would break or change a script that pasted it in unescaped: quotes, backslashes,
  // control characters, a line separator, and one that closes the call and adds a push of its own.
  // The length 15 is the 11 characters of "vm:special:" plus four control bytes, needed because a
  // NUL would otherwise end the string.
  const std::vector<std::string> ids = {
      "vm:quality:medium",
      "vm:special:a\"b\\c",
      "vm:special:\b\t\n\f\r",
      std::string("vm:special:\0\x01\x1f\x7f", 15),
      "vm:special:한글…😀\u2028",
      "vm:special:\");window.got.push(\"injected\");(\"",
      "vm:",
  };
  for (const auto& id : ids)
    forward_menu_event(id, targets);
  // None of these begins with "vm:", so they must leave no trace in the list.
  for (const char* other_menu : {"open", "quit", "", "vm"})
    forward_menu_event(other_menu, targets);

  // The forwarded scripts were not waited for; this read relies on the page running scripts in the
  // order they were given.
  auto got = focused.value("JSON.stringify(window.got)");
  ASSERT_TRUE(got) << got.error().full();
  auto received = protocol::json::read<std::vector<std::string>>(*got);
  ASSERT_TRUE(received) << *got;
  // Comparing the whole list catches a lost, repeated, reordered or altered id.
  EXPECT_EQ(*received, ids);
  EXPECT_EQ(other.value("JSON.stringify(window.got)").value_or("?"), "[]");

  // A focused viewer page without the hook is left alone: the script runs without an error.
  const std::vector<MenuTarget> bare_target = {target("viewer-2", bare, true)};
  forward_menu_event("vm:mute", bare_target);
  // Forwarding throws its result away, so the same script is run again here to see its value: the
  // && stops at the undefined hook and nothing is called.
  EXPECT_EQ(bare.value("window.__lvMenu&&window.__lvMenu(\"vm:mute\")").value_or("?"), "undefined");
  EXPECT_EQ(bare.value("JSON.stringify(window.got)").value_or("?"), "[]");
}

}  // namespace
}  // namespace velmora::host::menubar
