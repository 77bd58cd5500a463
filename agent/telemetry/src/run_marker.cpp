/*
 * Detects that the previous run ended without closing, by means of a small marker file.
 * start_crash_reporting judges the marker it finds, saves a report if needed, writes its own
 * marker and starts a thread that keeps alive_at fresh. clear_run_marker removes the file on an
 * orderly end, so a marker still present at the next start is the evidence.
 */
#include "agent/telemetry/run_marker.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/device/system.hpp"
#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/logs.hpp"
#include "agent/telemetry/threads.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace velmora::telemetry::crash {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "agent::crashreport";

std::uint64_t now_seconds() {
  return unix_seconds(*real_clock());
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// Sleeps first, since the marker was written just before the thread started, and ends once
// refresh_marker finds the file gone or owned by another pid.
void run_marker_thread(const fs::path& path, std::uint32_t pid) {
  do {
    std::this_thread::sleep_for(kHeartbeat);
  } while (refresh_marker(path, pid));
}

void test_crash_thread(const std::string& value) {
  std::this_thread::sleep_for(kTestCrashDelay);
  // panic() throws; run_guarded, which spawn_thread wraps around this body, catches and reports
  // it.
  if (value == "panic") panic(fmt::format("test panic ({}=panic)", kTestCrashEnv));
  if (value == "abort") {
    // _exit skips destructors and exit handlers, so the marker stays behind for the next start to
    // find. The queued log lines must be drained first for the same reason.
    log::warn(kTarget, "ending the process on purpose ({}=abort)", kTestCrashEnv);
    log::drain(std::chrono::seconds(1));
    ::_exit(kTestCrashExit);
  }
}

}  // namespace

fs::path run_marker_path() {
  return logs::log_directory() / ("running-" + logs::component_name() + ".json");
}

std::optional<Marker> read_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto marker = parse_marker(bytes.str());
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

void write_marker(const fs::path& path, const Marker& marker) {
  (void)platform::write_file_atomic(path, write_marker_json(marker));
}

std::uint64_t uptime_seconds() {
  timespec ts{};
  // CLOCK_BOOTTIME also counts time spent suspended, so now minus uptime stays close to the real
  // boot time.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

bool ended_without_closing(const Marker& old, std::string_view version, std::uint64_t now,
                           std::uint64_t uptime) {
  if (old.version != version) return false;
  // now - uptime is the boot time. With now 10000 and uptime 600 it is 9400: a marker last alive
  // at 9500 counts, one at 9000 was cut off by a reboot and does not. The first test keeps the
  // subtraction from wrapping.
  return now < uptime || old.alive_at >= now - uptime;
}

bool refresh_marker(const fs::path& path, std::uint32_t pid) {
  auto marker = read_marker(path);
  if (!marker || marker->pid != pid) return false;
  marker->alive_at = now_seconds();
  write_marker(path, *marker);
  return true;
}

void start_crash_reporting() {
  const fs::path path = run_marker_path();
  const std::string version(device::program_version());
  // Must come before write_marker below, which overwrites the same path.
  if (auto old = read_marker(path);
      old && ended_without_closing(*old, version, now_seconds(), uptime_seconds())) {
    auto report =
        build_report("unclean_exit", "", "the last run ended without closing", "", {}, {});
    report.run = RunInfo{old->pid, old->started_at, old->alive_at};
    log::warn(kTarget, "the last run (pid {}, started {}, last alive {}) ended without closing",
              old->pid, old->started_at, old->alive_at);
    save_crash_report(std::move(report));
  }
  const std::uint64_t now = now_seconds();
  write_marker(path, Marker{version, own_pid(), now, now});

  if (auto heartbeat =
          spawn_thread("run-marker", [path, pid = own_pid()] { run_marker_thread(path, pid); })) {
    heartbeat->detach();
  } else {
    log::warn(kTarget, "run marker: {}", heartbeat.error());
  }

  static std::atomic<bool> test_crash_started{false};
  // Later calls stop here, so the test thread is started at most once per process.
  if (test_crash_started.exchange(true)) return;
  const char* value = std::getenv(kTestCrashEnv);
  if (!value || !valid_utf8(value)) return;
  if (auto t = spawn_thread("test-crash", [v = std::string(value)] { test_crash_thread(v); }))
    t->detach();
}

void clear_run_marker() {
  const fs::path path = run_marker_path();
  auto marker = read_marker(path);
  // A marker with another pid belongs to a different run and is left alone.
  if (!marker || marker->pid != own_pid()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace velmora::telemetry::crash
