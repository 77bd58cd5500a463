#include "host-app/shell/host_commands.hpp"

#include <boost/asio/post.hpp>

#include "host-app/menubar/forward.hpp"
#include "host-app/menubar/menu_bar.hpp"
#include "host-app/pick/pick.hpp"
#include "host-app/save/commands.hpp"

namespace velmora::host::shell {

Answer json_answer(const Result<std::string>& result) {
  if (!result) return std::unexpected(result.error().full());
  nlohmann::json value = nlohmann::json::parse(*result, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid answer"));
  return value;
}

namespace {

std::string args_text(const CommandCall& call) {
  return call.args.is_null() ? std::string("{}") : call.args.dump();
}

// A save command: its body on the blocking pool (it holds the saves' lock over file work).
Handler on_pool(boost::asio::thread_pool* pool, std::shared_ptr<save::SaveState> saves,
                Result<std::string> (*body)(save::SaveState&, const CommandCall&)) {
  return [pool, saves, body](CommandCall call, Responder respond) {
    boost::asio::post(*pool, [saves, body, call = std::move(call), respond = std::move(respond)] {
      respond(json_answer(body(*saves, call)));
    });
  };
}

Result<std::string> begin(save::SaveState& s, const CommandCall& c) {
  return save::save_begin(s, c.label, args_text(c));
}
Result<std::string> write(save::SaveState& s, const CommandCall& c) {
  std::optional<std::string_view> id;
  if (auto it = c.headers.find("x-save-id"); it != c.headers.end()) id = it->second;
  std::optional<std::span<const std::uint8_t>> raw;
  if (c.raw) raw = std::span<const std::uint8_t>(*c.raw);
  return save::save_write(s, c.label, id, raw);
}
Result<std::string> end(save::SaveState& s, const CommandCall& c) {
  return save::save_end(s, c.label, args_text(c));
}
Result<std::string> abort(save::SaveState& s, const CommandCall& c) {
  return save::save_abort(s, c.label, args_text(c));
}

GtkWindow* window_of(const std::weak_ptr<Windows>& windows, const std::string& label) {
  auto w = windows.lock();
  return w ? w->window(label) : nullptr;
}

}  // namespace

void add_host_commands(CommandTable& table, const HostCommandParts& parts) {
  table.set("save_begin", on_pool(parts.pool, parts.saves, &begin));
  table.set("save_write", on_pool(parts.pool, parts.saves, &write));
  table.set("save_end", on_pool(parts.pool, parts.saves, &end));
  table.set("save_abort", on_pool(parts.pool, parts.saves, &abort));

  // The dialogs: shown on the main thread (where the table runs), answered on the pool.
  table.set("pick_download_dir", [parts](CommandCall call, Responder respond) {
    if (auto ok = save::check_viewer_window(call.label); !ok) {
      respond(std::unexpected(ok.error().full()));
      return;
    }
    pick::show_folder_dialog(
        window_of(parts.windows, call.label),
        [parts, label = call.label, respond = std::move(respond)](pick::DialogAnswer answer) {
          boost::asio::post(*parts.pool, [parts, label, respond, answer = std::move(answer)] {
            respond(json_answer(pick::pick_download_dir(*parts.saves, label, answer)));
          });
        });
  });
  table.set("pick_launch_file", [parts](CommandCall call, Responder respond) {
    if (auto ok = save::check_main_window(call.label); !ok) {
      respond(std::unexpected(ok.error().full()));
      return;
    }
    pick::show_launch_file_dialog(
        window_of(parts.windows, call.label),
        [label = call.label, respond = std::move(respond)](pick::DialogAnswer answer) {
          respond(json_answer(pick::pick_launch_file(label, answer)));
        });
  });

  table.set_in_place("viewer_menu_sync", [parts](const CommandCall& call) -> Answer {
    auto state = call.args.is_object() ? call.args.find("state") : call.args.end();
    if (!call.args.is_object() || state == call.args.end())
      return std::unexpected(std::string("command viewer_menu_sync missing required key state"));
    auto windows = parts.windows.lock();
    if (!windows) return std::unexpected(std::string("the application is ending"));
    std::weak_ptr<Windows> weak = windows;
    auto on_event = [weak](std::string_view id) {
      if (auto w = weak.lock()) forward_menu_click(id, *w);
    };
    auto set_bar = [slot = windows->menu_slot(call.label)](GtkWidget* bar) -> Status {
      if (!slot) return fail("the window has no menu slot");
      g_autoptr(GList) old = gtk_container_get_children(GTK_CONTAINER(slot));
      for (GList* i = old; i; i = i->next)
        gtk_container_remove(GTK_CONTAINER(slot), GTK_WIDGET(i->data));
      gtk_box_pack_start(slot, bar, FALSE, FALSE, 0);
      gtk_widget_show_all(bar);
      return {};
    };
    auto built =
        menubar::viewer_menu_sync(*parts.menus, call.label, state->dump(), on_event, set_bar);
    if (!built) return std::unexpected(built.error().full());
    return nullptr;
  });
}

void forward_menu_click(std::string_view id, const Windows& windows) {
  std::vector<menubar::MenuTarget> targets;
  for (const auto& label : windows.labels()) {
    GtkWindow* window = windows.window(label);
    WebKitWebView* view = windows.view(label);
    if (!window || !view) continue;
    targets.push_back(menubar::MenuTarget{
        label,
        [window]() -> Result<bool> { return gtk_window_has_toplevel_focus(window) != FALSE; },
        [view](const std::string& script) {
          webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        }});
  }
  menubar::forward_menu_event(id, targets);
}

void forget_window(const HostCommandParts& parts, const std::string& label) {
  parts.saves->forget_window_saves(label);
  parts.menus->forget_viewer_menu(label);
}

}  // namespace velmora::host::shell
