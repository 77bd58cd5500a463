#include "host-app/shell/launch.hpp"

#include <cstdlib>
#include <system_error>

#include "agent/state/config.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

#ifndef VELMORA_SOURCE_WEB_DIR
#define VELMORA_SOURCE_WEB_DIR "web/dist"
#endif

namespace velmora::host::shell {

namespace fs = std::filesystem;

Args Args::from_main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i)
    a.items.emplace_back(argv[i]);
  return a;
}

bool Args::has(std::string_view flag) const {
  for (const auto& a : items)
    if (a == flag) return true;
  return false;
}

std::optional<std::string> Args::value_after(std::string_view flag) const {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == flag) {
      if (i + 1 < items.size()) return items[i + 1];
      return std::nullopt;
    }
  return std::nullopt;
}

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// A set value that is valid UTF-8.
std::optional<std::string> text_env(const EnvReader& env, const char* name) {
  auto v = env(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

fs::path resolve_config_path(const Args& args, const EnvReader& env) {
  if (auto p = args.value_after("--config")) return *p;
  if (auto v = text_env(env, "VELMORA_CONFIG"); v && !v->empty()) return *v;
  return state::default_config_path();
}

fs::path resolve_ui_dir(const EnvReader& env, const fs::path& exe_dir) {
  if (auto dir = text_env(env, "VELMORA_UI_DIR"); dir && !dir->empty()) return *dir;
  if (!exe_dir.empty()) {
    std::error_code ec;
    const fs::path shipped = exe_dir / "web-dist";
    if (fs::exists(fs::symlink_status(shipped / "host.html", ec))) return shipped;
  }
  return VELMORA_SOURCE_WEB_DIR;
}

std::optional<fs::path> executable_dir() {
  auto exe = platform::running_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

start::AgentLaunch resolve_launch(const Args& args, const EnvReader& env,
                                  const std::optional<fs::path>& exe_dir) {
  start::AgentLaunch launch;
  if (!args.has("--autostart")) launch.server_url = args.value_after("--server");
  if (!launch.server_url) launch.server_url = text_env(env, "VELMORA_SERVER");
  launch.access_token = text_env(env, "VELMORA_ACCESS_TOKEN").value_or("");
  api::HostUiLaunch ui;
  ui.ui_dir = resolve_ui_dir(env, exe_dir.value_or(fs::path()));
  std::error_code ec;
  if (!fs::exists(ui.ui_dir / "host.html", ec))
    log::warn("host_app",
              "no host.html in the page folder {}: the windows stay blank; VELMORA_UI_DIR sets "
              "the folder",
              ui.ui_dir.string());
  launch.config_path = resolve_config_path(args, env);
  ui.ui_port_file = launch.config_path.parent_path() / "ui-port";
  if (auto ca = args.value_after("--ca-cert")) launch.ca_cert = fs::path(*ca);
  if (auto info = text_env(env, "VELMORA_UI_INFO"); info && !info->empty())
    ui.info_file = fs::path(*info);
  launch.ui = std::move(ui);
  launch.enroll_token = text_env(env, "VELMORA_ENROLL_TOKEN");
  return launch;
}

std::optional<std::string> no_display_reason(const EnvReader& env) {
  if (auto d = env("DISPLAY"); d && !d->empty()) return std::nullopt;
  auto wayland = env("WAYLAND_DISPLAY");
  if (!wayland || wayland->empty()) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  fs::path socket = *wayland;
  if (socket.is_relative()) socket = fs::path(env("XDG_RUNTIME_DIR").value_or("")) / socket;
  std::error_code ec;
  if (fs::status(socket, ec).type() == fs::file_type::socket) return std::nullopt;
  return "DISPLAY is not set and the Wayland socket " + socket.string() + " does not exist";
}

}  // namespace velmora::host::shell
