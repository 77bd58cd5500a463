// The run marker of the desktop host: written when crash reporting starts, refreshed every 60 s
// by the thread "run-marker", deleted at an orderly exit. A marker of the same version still
// there at the next start, refreshed after the computer last started, is an unclean exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/telemetry/crash_format.hpp"

namespace velmora::telemetry::crash {

inline constexpr std::chrono::seconds kHeartbeat{60};
inline constexpr std::chrono::seconds kTestCrashDelay{10};
inline constexpr const char* kTestCrashEnv = "VELMORA_TEST_CRASH";
// The exit code of VELMORA_TEST_CRASH=abort.
inline constexpr int kTestCrashExit = 7;

// "<log folder>/running-<component>.json".
std::filesystem::path run_marker_path();
// None when the file cannot be read or parsed.
std::optional<Marker> read_marker(const std::filesystem::path& path);
// Through a temporary sibling named with the process id and a rename; errors are ignored.
void write_marker(const std::filesystem::path& path, const Marker& marker);

// Seconds since the computer started, sleep included (CLOCK_BOOTTIME).
std::uint64_t uptime_seconds();
// Whether `old` shows a run of `version` that ended without closing, at `now` (seconds since the
// epoch) after `uptime` seconds since boot.
bool ended_without_closing(const Marker& old, std::string_view version, std::uint64_t now,
                           std::uint64_t uptime);

// Reports an unclean last run, writes this run's marker, starts the heartbeat thread and, on the
// first call, the test-crash thread when VELMORA_TEST_CRASH is set.
void start_crash_reporting();
// Deletes the marker when this process wrote it.
void clear_run_marker();

// One heartbeat: refreshes `alive_at` when the marker is still this process's; false when it is
// not (the heartbeat thread then ends).
bool refresh_marker(const std::filesystem::path& path, std::uint32_t pid);

}  // namespace velmora::telemetry::crash
