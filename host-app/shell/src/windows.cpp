#include "host-app/shell/windows.hpp"

#include <fmt/format.h>

#include <atomic>

#include "host-app/shell/main_thread.hpp"
#include "platform/log.hpp"

namespace velmora::host::shell {

namespace {

constexpr std::string_view kTarget = "host_app";

}  // namespace

const char* const kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__velmora) return;
  var pending = new Map();
  var next = 1;
  document.addEventListener('velmora-reply', function (ev) {
    var m;
    try { m = JSON.parse(ev.detail); } catch (e) { return; }
    var p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if ('err' in m) p.reject(m.err); else p.resolve(m.ok === undefined ? null : m.ok);
  });
  function bytesOf(v) {
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  }
  function base64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000)
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return btoa(parts.join(''));
  }
  function invoke(name, args, options) {
    var message = { id: next++, name: String(name), headers: {} };
    var text;
    try {
      var headers = options && options.headers;
      if (headers)
        Object.keys(headers).forEach(function (k) {
          message.headers[String(k).toLowerCase()] = String(headers[k]);
        });
      var bytes = bytesOf(args);
      if (bytes) message.raw = base64(bytes);
      else message.args = args === undefined || args === null ? {} : args;
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(typeof e === 'string' ? e : String(e && e.message || e));
    }
    return new Promise(function (resolve, reject) {
      pending.set(message.id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('velmora-call', { detail: text }));
    });
  }
  Object.defineProperty(window, '__velmora', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false, configurable: false, writable: false
  });
})();)JS";

const char* const kBridgeWorld = "velmora";

const char* const kBridgeCarrier = R"JS((function () {
  'use strict';
  var channel = window.webkit.messageHandlers.velmora;
  function reply(m) {
    document.dispatchEvent(new CustomEvent('velmora-reply', { detail: JSON.stringify(m) }));
  }
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  document.addEventListener('velmora-call', function (ev) {
    if (typeof ev.detail !== 'string') return;
    var id;
    try { id = JSON.parse(ev.detail).id; } catch (e) { return; }
    // The sending document's own address, as this world sees it: admission is decided for the
    // page that made the call, not for whatever the view shows when the call arrives.
    channel.postMessage({ call: ev.detail, page: String(location.href) }).then(
      function (r) { reply({ id: id, ok: r === undefined ? null : r }); },
      function (e) { reply({ id: id, err: errorText(e) }); });
  });
})();)JS";

std::expected<CommandCall, std::string> parse_bridge_message(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("invalid command call: {}", why));
  };
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return bad("not a JSON object");
  CommandCall call;
  auto name = m.find("name");
  if (name == m.end() || !name->is_string()) return bad("no command name");
  call.name = name->get<std::string>();
  if (auto h = m.find("headers"); h != m.end()) {
    if (!h->is_object()) return bad("headers are not an object");
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return bad("a header is not a string");
      call.headers[k] = v.get<std::string>();
    }
  }
  if (auto raw = m.find("raw"); raw != m.end()) {
    if (!raw->is_string()) return bad("the raw payload is not Base64");
    const std::string& b64 = raw->get_ref<const std::string&>();
    gsize n = 0;
    guchar* bytes = g_base64_decode(b64.c_str(), &n);
    call.raw.emplace(bytes, bytes + n);
    g_free(bytes);
  } else if (auto args = m.find("args"); args != m.end()) {
    call.args = *args;
  }
  return call;
}

struct Windows::Entry {
  Windows* owner = nullptr;
  std::string label;
  bool pinned_navigation = false;
  bool hide_on_close = false;
  GtkWindow* window = nullptr;
  GtkBox* menu_slot = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

namespace {

using Entry = Windows::Entry;

// Answers a page's call once, on the main thread, whichever thread the command ends on.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const Answer& a) {
    if (answered_.exchange(true)) return;
    if (!a) {
      webkit_script_message_reply_return_error_message(reply_, a.error().c_str());
      return;
    }
    const std::string json = a->dump();
    JSCValue* v = jsc_value_new_from_json(context_, json.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* e = static_cast<Entry*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Responder respond = [pending](Answer a) {
    if (on_main_thread()) {
      pending->answer(a);
      return;
    }
    post_to_main([pending, a = std::move(a)] { pending->answer(a); });
  };
  auto text_of = [value](const char* name) -> std::optional<std::string> {
    if (!jsc_value_is_object(value)) return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(value, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s;
      g_free(s);
    }
    g_object_unref(v);
    return out;
  };
  auto text = text_of("call");
  auto page = text_of("page");
  if (!text || !page) {
    respond(std::unexpected(std::string("invalid command call: not a JSON text")));
    return TRUE;
  }
  auto call = parse_bridge_message(*text);
  if (!call) {
    respond(std::unexpected(call.error()));
    return TRUE;
  }
  call->label = e->label;
  call->page_url = std::move(*page);
  e->owner->commands()->dispatch(std::move(*call), std::move(respond));
  return TRUE;
}

bool harmless_blank(std::string_view uri) {
  return uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* e = static_cast<Entry*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  // Pages never open windows of their own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (e->pinned_navigation && !harmless_blank(target) && !e->owner->origin()->holds(target)) {
    // Without query and fragment, which may carry secrets.
    log::warn(kTarget, "refused navigation of {} to {}", e->label,
              target.substr(0, target.find_first_of("?#")));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* e = static_cast<Entry*>(data);
  if (!e->hide_on_close) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* e = static_cast<Entry*>(data);
  e->owner->forget_entry(e->label);
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba{};
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: {}; }}", colour);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

Windows::Windows(std::shared_ptr<const CommandTable> commands,
                 std::shared_ptr<const PinnedOrigin> origin)
    : commands_(std::move(commands)), origin_(std::move(origin)) {}

Windows::~Windows() {
  for (auto& [label, e] : entries_) {
    g_signal_handlers_disconnect_by_data(e->window, e.get());
    g_signal_handlers_disconnect_by_data(e->view, e.get());
    g_signal_handlers_disconnect_by_data(e->content, e.get());
    gtk_widget_destroy(GTK_WIDGET(e->window));
    g_object_unref(e->content);
  }
}

std::expected<GtkWindow*, std::string> Windows::open(const WindowSpec& spec, GtkApplication* app) {
  if (entries_.contains(spec.label))
    return std::unexpected(fmt::format("a window labelled {} exists already", spec.label));
  auto e = std::make_unique<Entry>();
  e->owner = this;
  e->label = spec.label;
  e->pinned_navigation = spec.pinned_navigation;
  e->hide_on_close = spec.hide_on_close;

  e->content = webkit_user_content_manager_new();
  // The handler lives in a script world of its own, reached only by the carrier injected into
  // the top frame: frames of other pages cannot call it.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(e->content, script);
  webkit_user_script_unref(script);
  script = webkit_user_script_new_for_world(kBridgeCarrier, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                            kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(e->content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(e->content, "velmora",
                                                                              kBridgeWorld)) {
    g_object_unref(e->content);
    return std::unexpected(std::string("cannot register the page-command handler"));
  }
  g_signal_connect(e->content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(on_script_message), e.get());

  e->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (app) gtk_window_set_application(e->window, app);
  gtk_window_set_title(e->window, spec.title.c_str());
  gtk_window_set_default_size(e->window, static_cast<int>(spec.size.width),
                              static_cast<int>(spec.size.height));
  gtk_window_set_decorated(e->window, spec.decorated);
  gtk_window_set_resizable(e->window, spec.resizable);
  gtk_window_set_keep_above(e->window, spec.keep_above);
  gtk_window_set_skip_taskbar_hint(e->window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(e->window, spec.skip_taskbar);
  gtk_window_set_accept_focus(e->window, spec.accept_focus);
  gtk_window_set_focus_on_map(e->window, spec.accept_focus);
  if (spec.centred) gtk_window_set_position(e->window, GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  e->menu_slot = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(e->menu_slot), FALSE, FALSE, 0);
  e->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(e->content));
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(e->view), TRUE, TRUE, 0);
  if (spec.min_size)
    gtk_widget_set_size_request(box, static_cast<int>(spec.min_size->width),
                                static_cast<int>(spec.min_size->height));
  gtk_container_add(GTK_CONTAINER(e->window), box);
  if (spec.background) apply_background(GTK_WIDGET(e->window), e->view, *spec.background);

  g_signal_connect(e->view, "decide-policy", G_CALLBACK(on_decide_policy), e.get());
  g_signal_connect(e->window, "delete-event", G_CALLBACK(on_delete), e.get());
  g_signal_connect(e->window, "destroy", G_CALLBACK(on_destroy), e.get());

  gtk_widget_show_all(box);
  if (spec.visible) gtk_widget_show(GTK_WIDGET(e->window));
  webkit_web_view_load_uri(e->view, spec.url.c_str());
  GtkWindow* window = e->window;
  entries_.emplace(spec.label, std::move(e));
  return window;
}

void Windows::forget_entry(const std::string& label) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return;
  std::unique_ptr<Entry> e = std::move(it->second);
  entries_.erase(it);
  g_signal_handlers_disconnect_by_data(e->view, e.get());
  g_signal_handlers_disconnect_by_data(e->content, e.get());
  g_signal_handlers_disconnect_by_data(e->window, e.get());
  g_object_unref(e->content);
  for (const auto& hook : destroyed_)
    hook(label);
}

GtkWindow* Windows::window(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second->window;
}

WebKitWebView* Windows::view(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second->view;
}

GtkBox* Windows::menu_slot(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second->menu_slot;
}

std::vector<std::string> Windows::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, e] : entries_)
    out.push_back(label);
  return out;
}

void Windows::on_destroyed(std::function<void(const std::string&)> hook) {
  destroyed_.push_back(std::move(hook));
}

void show_main_window(GtkWindow* window) {
  if (!window) return;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

}  // namespace velmora::host::shell
