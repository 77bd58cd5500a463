// The desktop host's web-view windows: a GtkWindow holding a vertical box with a menu-bar slot
// above a WebKitWebView whose page reaches the host through the page-command bridge. Main thread
// only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-app/shell/commands.hpp"
#include "host-app/shell/window_size.hpp"

namespace velmora::host::shell {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  Size size;
  std::optional<Size> min_size;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool accept_focus = true;
  bool centred = true;
  bool hide_on_close = false;
  std::optional<std::string> background;  // a CSS colour such as "#0B0C0F"
  // Navigation away from the pinned origin is refused.
  bool pinned_navigation = false;
};

// The page side of the bridge, injected at document start into the top frame: defines
// window.__velmora.invoke(name, args, options) -> Promise. A raw payload (an ArrayBuffer or a
// typed array as `args`) travels as Base64 with `options.headers`. Calls and answers pass as
// JSON texts in document events to the carrier, which runs in the bridge's own script world
// and alone reaches the script message handler; it hands on each call with the address of the
// document that made it, by which the call is admitted.
extern const char* const kBridgeScript;
extern const char* const kBridgeCarrier;
extern const char* const kBridgeWorld;

// Reads one bridge message (the JSON text the page script posts) into a call; the error text
// rejects the page's call.
std::expected<CommandCall, std::string> parse_bridge_message(std::string_view text);

class Windows {
 public:
  Windows(std::shared_ptr<const CommandTable> commands, std::shared_ptr<const PinnedOrigin> origin);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Creates the window, registered with `app` when given; the error names what failed.
  std::expected<GtkWindow*, std::string> open(const WindowSpec& spec, GtkApplication* app);

  GtkWindow* window(const std::string& label) const;
  WebKitWebView* view(const std::string& label) const;
  // The box above the page where a menu bar goes.
  GtkBox* menu_slot(const std::string& label) const;
  std::vector<std::string> labels() const;

  // Called with the label when a window is destroyed, in the order added.
  void on_destroyed(std::function<void(const std::string&)> hook);

  struct Entry;
  // For the windows' own signal handlers.
  const CommandTable* commands() const { return commands_.get(); }
  const PinnedOrigin* origin() const { return origin_.get(); }
  void forget_entry(const std::string& label);

 private:
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<const PinnedOrigin> origin_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  std::vector<std::function<void(const std::string&)>> destroyed_;
};

// Show, un-minimize and focus; main thread only.
void show_main_window(GtkWindow* window);

}  // namespace velmora::host::shell
