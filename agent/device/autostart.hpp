// Start at login: an XDG autostart entry ("velmora.desktop" in $XDG_CONFIG_HOME/autostart, by
// default ~/.config/autostart) that starts the desktop host with its configuration and server.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/agent_state.hpp"
#include "base/error.hpp"

namespace velmora::device {

// Stores the extra arguments of the start-at-login command once; later calls change nothing.
void set_autostart_args(std::vector<std::string> args);

// "--config", the configuration path, "--server", the server URL, then the extra arguments.
std::vector<std::string> autostart_args(const std::filesystem::path& config_path,
                                        std::string_view server_url);

// One argument as the Exec key quotes it: in double quotes, with '"', '`', '$' and '\' escaped,
// and '%' doubled.
std::string quote_arg(std::string_view arg);

// The Exec value: the executable and every argument quoted, joined by spaces. Refuses control
// characters, which the entry's line format cannot carry.
Result<std::string> autostart_command(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args);

// The entry's path.
std::filesystem::path autostart_file();

// Whether the entry exists with an Exec line and is not hidden.
bool autostart_enabled();

// Writes the entry atomically.
Status set_autostart(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Writes the entry for the running executable with the state's configuration path and live
// server URL.
Status enable_autostart(const state::AgentState& state);

// Removes the entry; an absent entry is no error.
Status clear_autostart();

}  // namespace velmora::device
