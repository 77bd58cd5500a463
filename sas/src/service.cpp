/*
 * Runs the service from start to shutdown while the calling thread blocks and the work goes on in
 * the runtime. run_sas_service blocks the stop signals, reports readiness, then starts two tasks
 * that share one StopSignal: watch_signals raises it, and service_body hands a receiver of it to
 * the server. service_body also runs the console agent supervisor under a second signal and waits
 * for it to finish before returning the server's result. The signal mask has to be set before the
 * runtime exists.
 */
#include "sas/service.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/log.hpp"
#include "platform/os.hpp"
#include "runtime/runtime.hpp"
#include "sas/policy.hpp"
#include "sas/server.hpp"
#include "sas/stop.hpp"
#include "sas/supervisor.hpp"

namespace velmora::sas {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "sas::service";

// A variable that is set but empty counts as unset, so VELMORA_STATE_DIR="" keeps the fallback.
std::filesystem::path env_path(const char* name, std::filesystem::path fallback) {
  if (const char* v = std::getenv(name); v && *v) return v;
  return fallback;
}

// sd_notify returns a negative errno on failure, 0 when no notification socket is set and a
// positive number once the message is sent. Only the first is an error, so the service also starts
// outside systemd.
Status notify(const char* state) {
  int r = sd_notify(0, state);
  if (r < 0) return std::unexpected(platform::os_error(-r));
  return {};
}

// The control handler: SIGTERM and SIGINT raise the stop signal.
class ControlHandler {
 public:
  static Result<platform::Fd> open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // signalfd needs the signals blocked, or their default action ends the process. New threads
    // inherit the mask of their creator, so this has to run before the runtime is built.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return std::unexpected(platform::os_error(errno));
    return platform::Fd(fd);
  }
};

runtime::Task<void> watch_signals(std::shared_ptr<asio::posix::stream_descriptor> fd,
                                  std::shared_ptr<StopSignal> stop) {
  for (;;) {
    signalfd_siginfo info{};
    auto [ec, n] = co_await fd->async_read_some(asio::buffer(&info, sizeof info),
                                                asio::as_tuple(asio::use_awaitable));
    // as_tuple hands a failed read, such as a cancelled one, back as a value, so the task ends
    // here without an exception.
    if (ec) co_return;
    if (n == sizeof info) {
      log::info(kTarget, "stopping on signal {}", info.ssi_signo);
      stop->raise();
    }
  }
}

runtime::Task<Status> service_body(runtime::Runtime& rt, StopReceiver stop,
                                   const ServiceOptions& options, SasPolicy& policy) {
  // The supervisor ends on the service's stop, or when the server has returned.
  auto supervisor_stop = std::make_shared<StopSignal>();
  // The relay gets its own receiver because the original is moved into serve_pipe below.
  runtime::spawn_detached(
      rt.make_strand(),
      [stop = stop.clone(), supervisor_stop]() mutable -> runtime::Task<void> {
        co_await stop.wait();
        supervisor_stop->raise();
      },
      "sas-stop-relay");
  auto supervisor_done = std::make_shared<runtime::Notify>();
  LaunchEnv launch;
  launch.paths = options.paths;
  // The completion handler runs after a normal end and after an exception alike, so the wait on
  // supervisor_done ends in both cases.
  asio::co_spawn(rt.make_strand(),
                 supervise_console_agent(rt, supervisor_stop->receiver(), supervisor_env(launch)),
                 [supervisor_done](std::exception_ptr e) {
                   if (e) runtime::detail::log_task_end("sas-supervisor", e);
                   supervisor_done->notify();
                 });
  policy.check();
  ServerEnv server;
  server.socket_path = options.paths.socket();
  server.send = [&policy] { return policy.send_blocking(); };
  auto result = co_await serve_pipe(rt, std::move(stop), std::move(server));
  // Raising is harmless if the relay already did it. The wait after it lets the supervisor end its
  // agent before the caller stops the runtime.
  supervisor_stop->raise();
  co_await supervisor_done->wait();
  co_return result;
}

}  // namespace

std::filesystem::path default_socket_path() {
  return env_path("VELMORA_SAS_SOCKET", SasPaths{}.socket());
}

ServiceOptions service_options_from_env() {
  ServiceOptions o;
  o.paths.runtime_dir = env_path("VELMORA_SAS_RUNTIME_DIR", o.paths.runtime_dir);
  o.paths.state_dir = env_path("VELMORA_STATE_DIR", o.paths.state_dir);
  return o;
}

Status run_sas_service(const ServiceOptions& options) {
  if (::geteuid() != 0)
    return std::unexpected(platform::os_error(EPERM).context("service dispatcher"));

  auto stop_signal = std::make_shared<StopSignal>();
  auto signals = ControlHandler::open();
  if (!signals) {
    auto e = std::move(signals.error()).context("register handler");
    log::error(kTarget, "sas service: {:#}", e);
    return std::unexpected(std::move(e));
  }
  if (auto s = notify("READY=1"); !s) {
    auto e = std::move(s.error()).context("set running");
    log::error(kTarget, "sas service: {:#}", e);
    return std::unexpected(std::move(e));
  }

  Status result;
  try {
    // Declared first: it outlives the runtime whose pool runs its sends.
    SasPolicy policy(
        {.dir = options.paths.policy_dir(), .send = [] { return lock_console_session(); }});
    runtime::Runtime rt;
    auto sigfd = std::make_shared<asio::posix::stream_descriptor>(rt.context(), signals->get());
    runtime::spawn_detached(rt.make_strand(), watch_signals(sigfd, stop_signal), "sas-signals");
    // get() blocks until service_body has finished, which keeps its references to options and
    // policy valid, and rethrows its exception into the catch below.
    result =
        asio::co_spawn(rt.make_strand(), service_body(rt, stop_signal->receiver(), options, policy),
                       asio::use_future)
            .get();
    // The descriptor shares its fd number with signals; giving it up here leaves the closing to
    // that Fd alone.
    sigfd->release();
    rt.stop();
  } catch (const std::exception& e) {
    result = fail("runtime: {}", e.what());
  }
  if (!result) log::error(kTarget, "sas service: {:#}", result.error());
  (void)notify("STOPPING=1");
  if (!result) log::error(kTarget, "sas service: {:#}", result.error());
  return result;
}

}  // namespace velmora::sas
