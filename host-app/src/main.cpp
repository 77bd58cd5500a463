// The velmora executable: the desktop host (the default) runs the agent until it is stopped;
// "--console-agent" serves the login screen.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "agent/console/console.hpp"
#include "agent/facilities/facilities.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/services/diagnostics.hpp"
#include "agent/services/logs.hpp"
#include "agent/services/run_marker.hpp"
#include "agent/session/grant.hpp"
#include "agent/session/session.hpp"
#include "agent/start/start.hpp"
#include "agent/state/config.hpp"
#include "base/utf8.hpp"
#include "device_control.hpp"
#include "platform/log.hpp"
#include "sas/service.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velmora";

struct Args {
  std::vector<std::string> items;

  bool has(std::string_view flag) const {
    for (const auto& a : items)
      if (a == flag) return true;
    return false;
  }
  // The argument after the first `flag`.
  std::optional<std::string> value(std::string_view flag) const {
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
      if (items[i] == flag) return items[i + 1];
    return std::nullopt;
  }
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path resolve_config_path(const Args& args) {
  if (auto p = args.value("--config")) return *p;
  if (auto v = env("VELMORA_CONFIG"); v && valid_utf8(*v)) return *v;
  return state::default_config_path();
}

fs::path web_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path(ec) : exe.parent_path()) / "web-dist";
}

// The viewer sessions, with the facilities this build has.
runtime::SessionStarter viewer_sessions(runtime::Runtime& rt) {
  auto options = std::make_shared<session::SessionOptions>();
  options->pool = &rt.blocking_pool();
  facilities::add_media_facilities(options->facilities);
  options->facilities.files =
      facilities::file_facility(facilities::file_services(rt.blocking_pool()));
  options->facilities.sas = facilities::sas_client();
  options->facilities.scanner = facilities::window_scanner(desktop::new_x11_fin_guard());
  options->facilities.device = std::make_shared<host_app::DeviceControl>();
  return session::session_starter(std::move(options));
}

runtime::AgentLaunch host_launch(const Args& args, runtime::Runtime& rt) {
  runtime::AgentLaunch launch;
  launch.start_session = viewer_sessions(rt);
  launch.verify_grant = session::verify_grant;
  launch.config_path = resolve_config_path(args);
  launch.access_token = env("VELMORA_ACCESS_TOKEN").value_or("");
  if (!args.has("--autostart")) launch.server_url = args.value("--server");
  if (!launch.server_url) launch.server_url = env("VELMORA_SERVER");
  if (auto ca = args.value("--ca-cert")) launch.ca_cert = fs::path(*ca);
  api::HostUiLaunch ui;
  ui.ui_dir = web_dir();
  if (auto dir = env("VELMORA_UI_DIR"); dir && !dir->empty()) ui.ui_dir = fs::path(*dir);
  if (auto info = env("VELMORA_UI_INFO"); info && !info->empty()) ui.info_file = fs::path(*info);
  ui.ui_port_file = launch.config_path.parent_path() / "ui-port";
  launch.ui = std::move(ui);
  launch.enroll_token = env("VELMORA_ENROLL_TOKEN");
  launch.build_diagnostics = [](const state::AgentState& state) {
    return api::DiagBundle::parse(protocol::json::to_string(services::build_diagnostics(state)));
  };
  return launch;
}

// SIGTERM and SIGINT are taken by sigwait on the main thread; every other thread blocks them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int host_main(const Args& args) {
  // Blocked before any thread starts (the log writer's included), so that only sigwait sees them.
  const sigset_t stop = block_stop_signals();
  auto guard = services::logs::init("velmora-host");
  services::crash::start_crash_reporting();
  // Every return is an orderly end of the run.
  struct MarkerGuard {
    ~MarkerGuard() { services::crash::clear_run_marker(); }
  } marker;
  try {
    runtime::Runtime rt;
    auto started =
        runtime::asio::co_spawn(rt.executor(), runtime::agent_run(rt, host_launch(args, rt)),
                                runtime::asio::use_future)
            .get();
    if (!started) {
      log::error(kTarget, "cannot start the agent: {:#}", started.error());
      return 1;
    }
    if (!started->ui) {
      log::error(kTarget, "host UI did not start");
      return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    log::info(kTarget, "stopping on signal {}", sig);
    rt.stop();
  } catch (const std::exception& e) {
    log::error(kTarget, "runtime: {}", e.what());
    return 1;
  }
  return 0;
}

int run_console_agent(const Args& args) {
  auto guard = services::logs::init("velmora-console");
  auto identity = args.value("--identity-from");
  if (!identity) {
    log::error(kTarget, "{} needs {}", "--console-agent", "--identity-from");
    return runtime::kConsoleUsage;
  }
  try {
    runtime::Runtime rt;
    runtime::ConsoleEnv env;
    env.start_session = viewer_sessions(rt);
    env.verify_grant = session::verify_grant;
    auto result =
        runtime::asio::co_spawn(rt.executor(), runtime::console_loop(rt, *identity, std::move(env)),
                                runtime::asio::use_future)
            .get();
    if (!result) {
      log::error(kTarget, "{:#}", result.error());
      return runtime::kConsoleFailed;
    }
    return *result;
  } catch (const std::exception& e) {
    log::error(kTarget, "runtime: {}", e.what());
    return runtime::kConsoleFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error of that write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  Args args;
  for (int i = 1; i < argc; ++i)
    args.items.emplace_back(argv[i]);
  if (!args.items.empty() && args.items.front() == "--console-agent")
    return run_console_agent(args);
  if (!args.items.empty() && args.items.front() == "--sas-service") {
    block_stop_signals();
    auto guard = services::logs::init("velmora-sas");
    if (auto run = sas::run_sas_service(sas::service_options_from_env()); !run) {
      log::error("host_app", "{:#}", run.error());
      return 1;
    }
    return 0;
  }
  return host_main(args);
}
