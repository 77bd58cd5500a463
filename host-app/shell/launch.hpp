// The desktop host's start parameters: the command line, the environment and the installation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/start/start.hpp"

namespace velmora::host::shell {

// The process arguments after the program path.
struct Args {
  std::vector<std::string> items;

  static Args from_main(int argc, char** argv);
  bool has(std::string_view flag) const;
  // The argument after the first `flag`, unchanged; none when the flag is absent or last.
  std::optional<std::string> value_after(std::string_view flag) const;
};

// Reads one environment variable; none when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
EnvReader process_env();

// "--config", else a non-empty VELMORA_CONFIG, else the agent's default path. An empty
// VELMORA_CONFIG counts as unset: an empty path would put agent.json in the working folder.
std::filesystem::path resolve_config_path(const Args& args, const EnvReader& env);

// VELMORA_UI_DIR when set and not empty; else "web-dist" beside the executable when it holds
// "host.html"; else the source tree's folder fixed at build time.
std::filesystem::path resolve_ui_dir(const EnvReader& env, const std::filesystem::path& exe_dir);

// The folder of the running executable; none when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> executable_dir();

// The parameters that come from the command line and the environment; the session body, the
// grant check, the diagnostics and the viewer hook are the caller's. Warns when the page folder
// has no host.html.
start::AgentLaunch resolve_launch(const Args& args, const EnvReader& env,
                                  const std::optional<std::filesystem::path>& exe_dir);

// Whether a display server can be reached: DISPLAY is set, or WAYLAND_DISPLAY names a socket
// that exists (beneath XDG_RUNTIME_DIR unless it is absolute). The reason when not.
std::optional<std::string> no_display_reason(const EnvReader& env);

}  // namespace velmora::host::shell
