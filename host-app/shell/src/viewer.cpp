#include "host-app/shell/viewer.hpp"

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "host-app/shell/main_thread.hpp"
#include "host-app/texts/texts.hpp"
#include "platform/log.hpp"

namespace velmora::host::shell {

std::expected<void, std::string> parse_absolute_url(std::string_view url) {
  const std::string text(url);
  g_autofree char* scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return std::unexpected(std::string("relative URL without a base"));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) return std::unexpected(std::string(error ? error->message : "invalid URL"));
  return {};
}

api::OpenViewerHook make_open_viewer_hook(std::shared_ptr<const PinnedOrigin> origin,
                                          ViewerBuilder build) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto shared_build = std::make_shared<const ViewerBuilder>(std::move(build));
  using Fn = std::function<std::expected<void, std::string>(std::string_view, std::string_view)>;
  return std::make_shared<const Fn>(
      [origin, counter, shared_build](std::string_view url,
                                      std::string_view name) -> std::expected<void, std::string> {
        if (auto parsed = parse_absolute_url(url); !parsed) return parsed;
        if (!origin || !origin->holds(url))
          return std::unexpected(std::string("viewer address is not on the host UI's origin"));
        const std::string label = fmt::format("viewer-{}", counter->fetch_add(1));
        try {
          std::thread([shared_build, label, url = std::string(url), name = std::string(name)] {
            pthread_setname_np(pthread_self(), "open-viewer");
            if (auto built = (*shared_build)(label, url, name); !built)
              log::error("host_app", "cannot open a viewer window: {}", built.error());
          }).detach();
        } catch (const std::system_error& e) {
          return std::unexpected(std::string(e.what()));
        }
        return {};
      });
}

WindowSpec viewer_window_spec(const std::string& label, const std::string& url,
                              const std::string& display_name) {
  WindowSpec spec;
  spec.label = label;
  spec.title = texts::viewer_title(display_name);
  spec.url = url;
  spec.size = fit_window_size(Size{1280, 800});
  spec.min_size = Size{720, 420};
  spec.background = "#0B0C0F";
  return spec;
}

ViewerBuilder main_thread_viewer_builder(std::weak_ptr<Windows> windows, GtkApplication* app) {
  return [windows, app](const std::string& label, const std::string& url,
                        const std::string& name) -> std::expected<void, std::string> {
    auto built =
        run_on_main([windows, app, label, url, name]() -> std::expected<void, std::string> {
          auto w = windows.lock();
          if (!w) return std::unexpected(std::string("the application is ending"));
          auto opened = w->open(viewer_window_spec(label, url, name), app);
          if (!opened) return std::unexpected(opened.error());
          gtk_window_present(*opened);
          return {};
        });
    if (!built) return std::unexpected(std::string("the main loop did not answer"));
    return *built;
  };
}

}  // namespace velmora::host::shell
