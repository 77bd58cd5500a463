// The shell's side of the tray and the status task: the view they act through, and the tray icon
// made from the application's icon.
#pragma once

#include <memory>
#include <string>

#include "host-app/context/app_context.hpp"
#include "host-app/shell/windows.hpp"
#include "host-app/tray/notifier.hpp"
#include "host-app/tray/status.hpp"
#include "host-app/tray/tray_icon.hpp"

namespace velmora::host::shell {

// What lives on the main thread for the tray: the icon, once made.
struct TrayParts {
  std::unique_ptr<tray::TrayIcon> icon;
};

// Carries each call to the main thread; a window or tray that is gone is passed over.
class DesktopStatusView final : public tray::StatusView {
 public:
  DesktopStatusView(std::weak_ptr<Windows> windows, std::weak_ptr<TrayParts> tray,
                    std::shared_ptr<tray::Notifier> notifier)
      : windows_(std::move(windows)), tray_(std::move(tray)), notifier_(std::move(notifier)) {}

  void set_version_text(const std::string& text) override;
  void set_tooltip(const std::string& text) override;
  void notify(const std::string& title, const std::string& body) override;
  void resize_notice(int width, int height) override;
  void show_notice() override;
  void hide_notice() override;
  void show_main() override;

 private:
  std::weak_ptr<Windows> windows_;
  std::weak_ptr<TrayParts> tray_;
  std::shared_ptr<tray::Notifier> notifier_;
};

// The notice window as it is created: hidden, 320 x 120, without a frame, on top, unfocused.
WindowSpec notice_window_spec(const std::string& url);

// Gives the notice window exactly this size and puts it in the bottom-right corner of its
// monitor's work area, placed again by its real outer size once it has one; main thread only.
void place_notice(GtkWindow* window, int width, int height);

// The tray's picture from the context's default icon; "missing app icon" without one.
Result<tray::TrayImage> load_app_icon(const AppContext& context);

}  // namespace velmora::host::shell
