/*
 * Sets up logging for a process and answers where its logs go and under which component name. init
 * records the name, prepares the log folder, builds a writer for it and installs the logger
 * together with the shipping hook, and after that the crash handling. component_name and
 * log_directory can be called before init as well.
 */
#include "agent/telemetry/logs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/logship.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace velmora::telemetry::logs {
namespace {

namespace fs = std::filesystem;

// The component name: written once by init(), read from any thread afterwards.
struct ComponentName {
  // value is written before set is stored with release order, and component_name reads value only
  // after an acquire load sees true, so no reader meets a half-written string. Until then the name
  // is "agent".
  std::once_flag once;
  std::string value;
  std::atomic<bool> set{false};
};

ComponentName& component() {
  static ComponentName cell;
  return cell;
}

}  // namespace

std::string component_name() {
  auto& cell = component();
  return cell.set.load(std::memory_order_acquire) ? cell.value : std::string("agent");
}

// The first variable that applies decides: VELMORA_LOG_DIR is taken as it is, the others get
// subfolders added, and with none set the current folder is the base.
fs::path log_directory() {
  if (const char* dir = std::getenv("VELMORA_LOG_DIR"); dir && *dir) return fs::path(dir);
  if (const char* local = std::getenv("LOCALAPPDATA")) return fs::path(local) / "velmora" / "logs";
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) home = ".";
  return fs::path(home) / ".velmora" / "logs";
}

// Returns the guard of the file writer. An empty result means either that installing failed or
// that no log file could be opened, in which case logging runs without a file.
std::optional<log::WriterGuard> init(std::string_view log_name) {
  auto& cell = component();
  // A second call keeps the first component name, though its own log_name still names the file.
  std::call_once(cell.once, [&] {
    cell.value = std::string(log_name);
    cell.set.store(true, std::memory_order_release);
  });

  log::Setup setup;
  setup.filter = log::Filter::from_env();
  setup.ship = &logship::ship_layer_on_event;

  auto dir = log_directory();
  std::error_code ec;
  // The error is not looked at here; the is_directory test below decides whether a file is tried.
  fs::create_directories(dir, ec);
  // Owner only, like the rest of the state; a folder of another owner is left as it is.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    (void)::chmod(dir.c_str(), 0700);
  std::optional<log::WriterGuard> guard;
  if (fs::is_directory(dir, ec)) {
    if (auto file = log::DailyFile::open(dir, std::string(log_name))) {
      setup.writer = std::make_shared<log::AsyncWriter>(std::move(*file));
      guard.emplace(setup.writer);
    }
  }
  if (!setup.writer) setup.colour = log::console_colour();

  if (auto installed = log::install(std::move(setup)); !installed) {
    log::error("agent::logs", "set up logging: {}", installed.error());
    return std::nullopt;
  }
  // Comes after a successful install, so a failed one leaves before these hooks are set.
  install_panic_hook();
  crash::arm_signal_dump();
  log::info("agent::logs", "log file directory: {}", dir.string());
  crash::finish_signal_dumps();
  return guard;
}

}  // namespace velmora::telemetry::logs
