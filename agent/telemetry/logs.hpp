// Set-up of the process's logging: the log folder, the component name, the file writer and the
// handler for fatal internal errors.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/log_setup.hpp"

namespace velmora::telemetry::logs {

// Sets up the process-wide log facility; called once, first thing, before other threads start.
// Stores `log_name` as the component name, takes the filter from VELMORA_LOG, creates the log
// folder and writes to "<log name>.log.<UTC date>" in it through the non-blocking writer, or to
// standard output (coloured unless NO_COLOR is set and not empty) when no folder or file can be
// made; installs the fatal-error handler and logs "log file directory: {}". Returns the writer's
// guard, to be kept for the life of the process, or nothing without a log file.
std::optional<log::WriterGuard> init(std::string_view log_name);

// The log folder: VELMORA_LOG_DIR when set and not empty; else LOCALAPPDATA (even when empty)
// joined with "velmora/logs"; else HOME, USERPROFILE or "." joined with ".velmora/logs".
// Only computes the path.
std::filesystem::path log_directory();

// The log name given to init(), or "agent" before it.
std::string component_name();

// Installs the fatal-error handler for std::terminate and the fatal signals (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL), then runs the handler installed before. std::terminate: the crash
// report, the ERROR "panic: {}" on "agent::logs" and a brief wait for the writer. A signal: only
// the raw stack dump, with async-signal-safe calls; its report and its "panic: {}" line are made
// at the next start (crash::finish_signal_dumps()). Called by init(); later calls do nothing.
void install_panic_hook();

// A fatal internal error: its message when it has one and where it happened when known.
struct PanicInfo {
  std::optional<std::string> message;
  std::optional<std::source_location> location;
  // The stack where it was raised, as crash reports read it; empty: the current stack.
  std::string stack;
};

// The crash report of a failing thread, then the ERROR "panic: {}".
void report_panic(const PanicInfo& info) noexcept;

}  // namespace velmora::telemetry::logs
