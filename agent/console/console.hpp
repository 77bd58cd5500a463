// The login-screen agent: serves the device with the desktop user's identity while the login or
// lock screen is shown, and hands it back when the console is the user's again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/context/agent_context.hpp"
#include "agent/state/config.hpp"
#include "base/error.hpp"
#include "platform/console.hpp"
#include "runtime/runtime.hpp"

namespace velmora::console {

// Exit codes of the login-screen agent.
inline constexpr int kConsoleHandedBack = 0;
inline constexpr int kConsoleFailed = 1;
inline constexpr int kConsoleUsage = 2;
inline constexpr int kConsoleNotAllowed = 3;

enum class LoginScreenRefusal { TurnedOff, NeedsAcceptance };

std::string_view refusal_name(LoginScreenRefusal why);

// Reads and parses the desktop user's configuration ("read {}", "parse {}").
Result<state::AgentConfig> load_identity(const std::filesystem::path& path);

// The configuration the login-screen agent serves with, or why it must not.
std::expected<state::AgentConfig, LoginScreenRefusal> console_config_from_identity(
    state::AgentConfig identity);

// "console-agent.json" beside the default agent.json.
std::filesystem::path console_agent_config_path();

// Keeps only the rights of the user logind records for the session (the greeter's account at the
// login screen); an unknown user is an error.
Status keep_session_users_rights(std::uint32_t session);

// The system around the loop; the defaults are the real ones.
struct ConsoleEnv {
  std::filesystem::path config_path = console_agent_config_path();
  std::filesystem::path marker_folder = platform::runtime_folder();
  std::chrono::steady_clock::duration pass_interval = std::chrono::seconds(1);
  std::function<std::optional<std::uint32_t>()> session_id = platform::current_session_id;
  std::function<std::optional<platform::ConsoleState>()> console_state = [] {
    return platform::console_state();
  };
  std::function<bool(const std::filesystem::path&, std::uint32_t)> app_elsewhere =
      platform::app_running_in_other_session;
  // Gives up root once the marker is held: keeps only the rights of the session's user.
  std::function<Status(std::uint32_t session)> keep_only_needed_rights = keep_session_users_rights;
  // The viewer session body and the grant check (see AgentLaunch).
  context::SessionStarter start_session;
};

// Serves the login screen until a hand-back reason; the exit code (0 or 3) or the error.
runtime::Task<Result<int>> console_loop(runtime::Runtime& rt, std::filesystem::path identity_path,
                                        ConsoleEnv env = {});

}  // namespace velmora::console
