#include "agent/console/console.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/signal_client/handover.hpp"
#include "agent/start/start.hpp"
#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::console {
namespace {

constexpr std::string_view kTarget = "agent::console";

// Yes only when the identity was read and parsed and no longer allows the login screen.
bool reload_console_identity(const std::filesystem::path& path) {
  auto identity = load_identity(path);
  if (!identity) return false;
  return !console_config_from_identity(std::move(*identity)).has_value();
}

template <class F>
runtime::Task<Result<std::invoke_result_t<F>>> blocking(runtime::Runtime& rt, F f) {
  co_return co_await runtime::run_blocking(rt.blocking_pool(), std::move(f));
}

}  // namespace

std::string_view refusal_name(LoginScreenRefusal why) {
  return why == LoginScreenRefusal::TurnedOff ? "TurnedOff" : "NeedsAcceptance";
}

Result<state::AgentConfig> load_identity(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad())
    return std::unexpected(
        Error(std::string(std::strerror(errno))).context(fmt::format("read {}", path.string())));
  auto config = state::parse_agent_config(text.str());
  if (!config)
    return std::unexpected(
        std::move(config.error()).context(fmt::format("parse {}", path.string())));
  return config;
}

std::expected<state::AgentConfig, LoginScreenRefusal> console_config_from_identity(
    state::AgentConfig identity) {
  auto& s = identity.settings;
  if (!s.logon_access) return std::unexpected(LoginScreenRefusal::TurnedOff);
  if (s.approval == state::Approval::Click)
    return std::unexpected(LoginScreenRefusal::NeedsAcceptance);
  if (s.approval == state::Approval::Both) s.approval = state::Approval::Password;
  s.lock_on_end = false;
  s.default_permissions.clipboard = false;
  s.default_permissions.file = false;
  s.default_permissions.audio = false;
  s.default_permissions.block_input = false;
  identity.saved_devices.clear();
  identity.autostart_off = true;
  return identity;
}

Status keep_session_users_rights(std::uint32_t session) {
  auto uid = platform::session_uid(session);
  if (!uid) return fail("cannot tell whose session {} is", platform::session_name(session));
  // The agent parses what the network sends: it never keeps root.
  if (*uid == 0) return fail("session {} is root's", platform::session_name(session));
  return platform::keep_only_rights_of(*uid);
}

std::filesystem::path console_agent_config_path() {
  return state::default_config_path().parent_path() / "console-agent.json";
}

runtime::Task<Result<int>> console_loop(runtime::Runtime& rt, std::filesystem::path identity_path,
                                        ConsoleEnv env) {
  auto identity = load_identity(identity_path);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto config = console_config_from_identity(std::move(*identity));
  if (!config) {
    log::event(log::Level::Info, kTarget, {{"why", refusal_name(config.error())}},
               "not serving the login screen");
    co_return kConsoleNotAllowed;
  }
  // The agent serves whoever comes to the console: the CA file it trusts, named by the user's
  // configuration, must be one only root can change.
  // The checked path, its links resolved, is what the agent uses: what stays there is root's.
  if (config->ca_cert) {
    auto checked = platform::check_root_owned_file(*config->ca_cert);
    if (!checked) co_return std::unexpected(std::move(checked.error()).context("CA file"));
    config->ca_cert = std::move(*checked);
  }
  auto session = env.session_id();
  if (!session) co_return fail("cannot tell which session this is");
  // The marker is made with root's rights; everything after runs with the session user's only,
  // the configuration's save and the agent (which parses what remote peers send) included.
  auto marker = platform::create_console_agent_marker(env.marker_folder, config->device_id);
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  if (auto s = env.keep_only_needed_rights(*session); !s)
    co_return std::unexpected(std::move(s.error()).context("keep only the session user's rights"));
  if (auto s = state::save_config(env.config_path, *config); !s)
    co_return std::unexpected(std::move(s.error()));
  log::event(log::Level::Info, kTarget, {{"device_id", config->device_id}, {"session", *session}},
             "serving the login screen");

  start::AgentLaunch launch;
  launch.config_path = env.config_path;
  launch.login_screen = true;
  launch.start_session = env.start_session;
  auto started = co_await start::agent_run(rt, std::move(launch));
  if (!started) {
    platform::close_console_agent_marker(std::move(*marker));
    co_return std::unexpected(std::move(started.error()));
  }
  auto agent = started->state;
  auto context = started->context;

  int code = kConsoleHandedBack;
  runtime::asio::steady_timer timer(co_await runtime::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(env.pass_interval);
    co_await timer.async_wait(runtime::asio::use_awaitable);

    auto console = co_await blocking(rt, env.console_state);
    const bool readable = console && *console;
    if (!readable || (*console)->session_id != *session ||
        ((*console)->user && !(*console)->locked)) {
      std::vector<log::Field> fields;
      if (readable)
        fields.emplace_back("session", (*console)->session_id);
      else
        fields.emplace_back("session", "none");
      fields.emplace_back("locked", readable && (*console)->locked);
      log::event(log::Level::Info, kTarget, std::move(fields),
                 "the console is unlocked or moved; handing the device back");
      code = kConsoleHandedBack;
      break;
    }

    auto settings = agent->settings_snapshot();
    auto refused =
        co_await blocking(rt, [&identity_path] { return reload_console_identity(identity_path); });
    if (settings.approval == state::Approval::Click || !settings.logon_access ||
        (refused && *refused)) {
      log::info(kTarget, "the settings no longer allow the login screen; handing the device back");
      code = kConsoleNotAllowed;
      break;
    }

    auto elsewhere =
        co_await blocking(rt, [&] { return env.app_elsewhere(identity_path, *session); });
    if (elsewhere && *elsewhere) {
      log::info(kTarget, "the app's user works in another session; handing the device back");
      code = kConsoleHandedBack;
      break;
    }
  }

  co_await signal_client::hand_over_sessions(*context);
  platform::close_console_agent_marker(std::move(*marker));
  co_return code;
}

}  // namespace velmora::console
