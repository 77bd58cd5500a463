// The fatal-error handler: std::terminate (uncaught exceptions included) and fatal signals.
#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>

#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/logs.hpp"

namespace velmora::telemetry::logs {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// The handlers installed before ours; written once by install_panic_hook().
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[std::size(kSignals)];

// Set while this thread handles a fatal error, so that the abort of a previous handler is not
// reported a second time.
thread_local bool t_panicking = false;

std::string demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : name;
  std::free(plain);
  return out;
}

std::string current_exception_text() {
  auto current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? demangle(type->name()) : "unknown";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("uncaught exception {}: {}", name, e.what());
  } catch (...) {
    return fmt::format("uncaught exception {}", name);
  }
}

// "file:line:column: message", or the message alone when the place is not known.
std::string describe(const PanicInfo& p) {
  const std::string message = p.message.value_or("(no message)");
  if (!p.location) return message;
  return fmt::format("{}:{}:{}: {}", p.location->file_name(), p.location->line(),
                     p.location->column(), message);
}

void log_panic(const PanicInfo& p) noexcept {
  try {
    log::error("agent::logs", "panic: {}", describe(p));
  } catch (...) {
  }
  // The process usually ends next: let the writer catch up with the queued lines.
  log::drain(std::chrono::seconds(1));
}

[[noreturn]] void on_terminate() noexcept {
  if (!t_panicking) {
    t_panicking = true;
    try {
      report_panic({current_exception_text(), std::nullopt, {}});
    } catch (...) {
    }
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Async-signal-safe only: the raw stack dump, then the hand-over to the previous handler
// (sigaction and raise). The report and the "panic: {}" line come at the next start.
void on_signal(int sig, siginfo_t* info, void* context) {
  std::size_t i = 0;
  while (i < std::size(kSignals) && kSignals[i] != sig)
    ++i;
  if (i == std::size(kSignals)) return;
  if (!t_panicking) {
    t_panicking = true;
    crash::write_signal_dump(sig);
  }
  const struct sigaction& previous = g_previous_actions[i];
  ::sigaction(sig, &previous, nullptr);
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    ::raise(sig);  // delivered with the default action once this handler returns
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
}

}  // namespace

void report_panic(const PanicInfo& info) noexcept {
  try {
    if (info.message) {
      crash::on_panic(std::string_view(*info.message), info.location, info.stack);
    } else {
      crash::on_panic(std::nullopt, info.location, info.stack);
    }
  } catch (...) {
  }
  log_panic(info);
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action = {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &g_previous_actions[i]);
    }
  });
}

}  // namespace velmora::telemetry::logs
