// The velmora executable: the desktop host (the default) shows its windows where a display can
// be reached and runs the agent; "--console-agent" serves the login screen; "--sas-service" is the
// secure attention service.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "agent/console/console.hpp"
#include "agent/device/autostart.hpp"
#include "agent/facilities/facilities.hpp"
#include "agent/session/session.hpp"
#include "agent/signal_client/session_task.hpp"
#include "agent/start/start.hpp"
#include "agent/telemetry/diagnostics.hpp"
#include "agent/telemetry/logs.hpp"
#include "agent/telemetry/run_marker.hpp"
#include "device_control.hpp"
#include "host-app/context/app_context.hpp"
#include "host-app/shell/desktop.hpp"
#include "host-app/shell/icon.hpp"
#include "host-app/shell/launch.hpp"
#include "host-app/update/install.hpp"
#include "platform/heap.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "runtime/runtime.hpp"
#include "sas/service.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velmora";

// The viewer sessions, with the facilities this build has.
context::SessionStarter viewer_sessions(runtime::Runtime& rt) {
  auto options = std::make_shared<session::SessionOptions>();
  options->pool = &rt.blocking_pool();
  options->logind_pool = &rt.logind_pool();
  facilities::add_media_facilities(options->facilities);
  options->facilities.files = facilities::file_facility(facilities::file_services(rt.file_pool()));
  options->facilities.sas = facilities::sas_client();
  options->facilities.scanner = facilities::window_scanner(desktop::new_x11_fin_guard());
  options->facilities.device = std::make_shared<host_app::DeviceControl>();
  return signal_client::session_starter(
      [options = std::shared_ptr<const session::SessionOptions>(std::move(options))](
          context::SessionTaskArgs& a) { return session::run_session(a, options); });
}

start::AgentLaunch host_launch(const host::shell::Args& args, runtime::Runtime& rt) {
  start::AgentLaunch launch =
      host::shell::resolve_launch(args, host::shell::process_env(), host::shell::executable_dir());
  launch.start_session = viewer_sessions(rt);
  launch.build_diagnostics = [](const state::AgentState& state) {
    return api::DiagBundle::parse(protocol::json::to_string(telemetry::build_diagnostics(state)));
  };
  return launch;
}

// SIGTERM and SIGINT are taken by sigwait on the main thread; every other thread blocks them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

sigset_t block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Runs before the shared libraries' initializers, some of which start threads (JavaScriptCore's
// allocator does): they inherit the block, so a stop signal never lands on a thread of theirs,
// whose default action would end the process.
void block_before_libraries(int, char**, char**) {
  sigset_t set = stop_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const early_block)(int, char**, char**) = &block_before_libraries;

// The application context, built on a thread with an 8 MiB stack.
std::optional<Result<host::AppContext>> build_context() {
  struct Job {
    std::optional<Result<host::AppContext>> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->out =
            host::context_thread_main(host::builtin_assets(), host::shell::builtin_app_icon);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log::error("host_app", "cannot create the 8 MiB context thread: {}", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return std::move(job.out);
}

// The agent without windows, until a stop signal.
int run_headless(const host::shell::Args& args, runtime::Runtime& rt, const sigset_t& stop) {
  telemetry::crash::start_crash_reporting();
  // Every return is an orderly end of the run.
  struct MarkerGuard {
    ~MarkerGuard() { telemetry::crash::clear_run_marker(); }
  } marker;
  auto started = runtime::asio::co_spawn(rt.executor(), start::agent_run(rt, host_launch(args, rt)),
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
  return 0;
}

int host_main(const host::shell::Args& args) {
  // Blocked before any thread starts (the log writer's included), so that only sigwait sees them.
  const sigset_t stop = block_stop_signals();
  auto guard = telemetry::logs::init("velmora-host");
  device::set_autostart_args({"--autostart"});
  auto context = build_context();
  if (!context) return 1;
  if (!*context) {
    std::fprintf(stderr, "building the application context failed: %s\n",
                 context->error().full().c_str());
    return 101;
  }
  auto shared_context = std::make_shared<const host::AppContext>(std::move(**context));
  bool restart = false;
  int code = 0;
  try {
    runtime::Runtime rt;
    host::shell::DesktopLaunch desktop;
    desktop.autostart = args.has("--autostart");
    desktop.runtime = &rt;
    desktop.context = shared_context;
    desktop.agent_launch = [&args, &rt] { return host_launch(args, rt); };
    desktop.stop_signals = stop;
    auto out = host::shell::run_desktop(std::move(desktop));
    if (out.no_display) {
      log::info("host_app", "no display ({}): running the agent without windows", *out.no_display);
      return run_headless(args, rt, stop);
    }
    restart = out.restart;
    code = out.exit_code;
  } catch (const std::exception& e) {
    log::error(kTarget, "runtime: {}", e.what());
    return 1;
  }
  if (restart) {
    auto exe = platform::running_executable();
    auto again = host::update::exec_program(exe ? *exe : "/proc/self/exe", args.items);
    log::error("host_app", "cannot start again: {:#}", again.error());
    return 1;
  }
  return code;
}

int run_console_agent(const host::shell::Args& args) {
  auto guard = telemetry::logs::init("velmora-console");
  auto identity = args.value_after("--identity-from");
  if (!identity) {
    log::error(kTarget, "{} needs {}", "--console-agent", "--identity-from");
    return console::kConsoleUsage;
  }
  // Before any thread is made, so that every thread inherits it: nothing this process runs gains
  // privileges through exec.
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  try {
    runtime::Runtime rt;
    console::ConsoleEnv env;
    env.start_session = viewer_sessions(rt);
    auto result =
        runtime::asio::co_spawn(rt.executor(), console::console_loop(rt, *identity, std::move(env)),
                                runtime::asio::use_future)
            .get();
    if (!result) {
      log::error(kTarget, "{:#}", result.error());
      return console::kConsoleFailed;
    }
    return *result;
  } catch (const std::exception& e) {
    log::error(kTarget, "runtime: {}", e.what());
    return console::kConsoleFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::keep_large_blocks_out_of_heap();
  // A peer that goes away mid-write is an error of that write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  const auto args = host::shell::Args::from_main(argc, argv);
  if (!args.items.empty() && args.items.front() == "--console-agent") {
    // The login-screen agent ends on a stop signal's default action.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return run_console_agent(args);
  }
  if (!args.items.empty() && args.items.front() == "--sas-service") {
    block_stop_signals();
    auto guard = telemetry::logs::init("velmora-sas");
    if (auto run = sas::run_sas_service(sas::service_options_from_env()); !run) {
      log::error("host_app", "{:#}", run.error());
      return 1;
    }
    return 0;
  }
  return host_main(args);
}
