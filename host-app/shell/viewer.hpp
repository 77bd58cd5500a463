// Viewer windows: the open-viewer hook that the local API calls to open a window on another
// device, each window built from a thread "open-viewer" of its own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/api/routes.hpp"
#include "host-app/shell/commands.hpp"
#include "host-app/shell/windows.hpp"

namespace velmora::host::shell {

// Checks that `url` is an absolute URL; the parser's message when it is not ("relative URL
// without a base" for one without a scheme).
std::expected<void, std::string> parse_absolute_url(std::string_view url);

// Builds one viewer window (label, URL, display name); runs on the "open-viewer" thread and may
// block it. The error is logged, never reported to the hook's caller.
using ViewerBuilder = std::function<std::expected<void, std::string>(
    const std::string& label, const std::string& url, const std::string& display_name)>;

// The hook: accepts absolute URLs on the pinned origin only, takes the next number of the
// counter shared by all its copies and starts the detached thread that builds "viewer-N".
api::OpenViewerHook make_open_viewer_hook(std::shared_ptr<const PinnedOrigin> origin,
                                          ViewerBuilder build);

// The viewer window's attributes: "Velmora · name", 1280 x 800 fitted, at least 720 x 420,
// centred, #0B0C0F.
WindowSpec viewer_window_spec(const std::string& label, const std::string& url,
                              const std::string& display_name);

// The builder that opens the window on the main thread through `windows` and focuses it.
ViewerBuilder main_thread_viewer_builder(std::weak_ptr<Windows> windows, GtkApplication* app);

}  // namespace velmora::host::shell
