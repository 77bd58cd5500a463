// The tray icon: a StatusNotifierItem on the session bus with its menu exported through
// libdbusmenu, registered with the StatusNotifierWatcher (again whenever a watcher appears).
// A main-thread object: it is made, used and destroyed on the thread that runs the process's
// default GMainContext (GTK's main thread; libdbusmenu queues its event handling there), and its
// handlers run there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "host-app/texts/texts.hpp"
#include "host-app/tray/texts.hpp"

namespace velmora::host::tray {

struct TrayImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height pixels, 4 bytes each, rows top down
};

// RGBA pixels as the item's pixmaps carry them: ARGB32 in network byte order.
std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba);

struct TrayOptions {
  std::string id = "tray";
  std::string title{texts::kAppName};
  std::string tooltip;
  TrayImage icon;
  std::vector<MenuItem> menu;
  // A click of a menu item, with its id.
  std::function<void(const std::string& id)> on_menu;
  // The item's activation (the left click on the icon).
  std::function<void()> on_activate;
};

class TrayIcon {
 public:
  // Exports the item and its menu and registers it; an icon whose pixels do not match its size
  // or a bus that cannot be reached is an error.
  static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The item's bus name and object path.
  const std::string& bus_name() const;
  static constexpr std::string_view kObjectPath = "/StatusNotifierItem";
  static constexpr std::string_view kMenuPath = "/MenuBar";

  void set_item_text(std::string_view id, const std::string& text);
  void set_tooltip(const std::string& text);

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::host::tray
