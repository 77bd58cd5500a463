// Crash reports: built from a failing thread, a host page's error or an unclean exit, scrubbed of
// user folders and connection codes, stored in the "crashes" folder under the log folder and
// queued for upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/telemetry/crash_format.hpp"
#include "agent/telemetry/logship.hpp"
#include "base/clock.hpp"

namespace velmora::telemetry::crash {

inline constexpr std::size_t kMessageChars = 2000;
inline constexpr std::size_t kLocationChars = 300;
inline constexpr std::size_t kFrameChars = 300;
inline constexpr std::size_t kMaxFrames = 48;
inline constexpr std::size_t kThreadChars = 64;
inline constexpr std::size_t kReportBudget = 65536;
inline constexpr std::size_t kReportsPerProcess = 20;
inline constexpr std::chrono::seconds kRepeatWindow{3600};
inline constexpr std::size_t kStoredReports = 20;
inline constexpr std::uint64_t kMaxAgeSeconds = 2592000;

// A text cut to `n` characters (scalar values) with "…" appended when it was longer.
std::string truncate_chars(std::string_view text, std::size_t n);
// Every ASCII digit replaced by "#".
std::string digits_to_hash(std::string_view text);
// Source paths as reports show them: toolchain headers from their library folder, the project's
// sources from their top-level folder, other paths with user folders scrubbed.
std::string shorten_source_path(std::string_view path);
// User names after "Users\", "Users/" and "/home/" become "~".
std::string scrub_user_paths(std::string_view text);
// HOME and USERPROFILE (at least 4 bytes) become "~", then scrub_user_paths().
std::string scrub_home(std::string_view text);
// "http://127.0.0.1" and "http://localhost" with their port removed; local addresses also lose
// their fragment (the host pages carry their token there).
std::string scrub_local_urls(std::string_view text);
// truncate_chars(redact_codes(scrub_home(text)), limit).
std::string clean_report_text(std::string_view text, std::size_t limit);
// "N: name" lines, each optionally followed by "at path:line", into frames; the leading frames
// of the failure-reporting machinery dropped; at most 48.
std::vector<std::string> clean_frames(std::string_view trace);
// SHA-256 over kind, message (digits hashed), location before ":" and the first 5 frames before
// " @ "; the first 8 bytes as hex.
std::string report_fingerprint(std::string_view kind, std::string_view message,
                               std::string_view location, const std::vector<std::string>& frames);

// Appends each byte as two lower-case hexadecimal digits.
void hex_encode(std::span<const std::uint8_t> bytes, std::string& out);

// The current thread's stack, rendered as clean_frames() reads it.
std::string capture_stack_text();
// A stack of return addresses (innermost first), rendered the same way.
std::string stack_text_of(std::span<void* const> addresses);

// The "crashes" folder under the log folder.
std::filesystem::path crash_folder();

// The ".json" entries of a folder sorted by name; empty when it cannot be read.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& folder);

// Builds a complete report (component, version, system, time and fingerprint filled in).
Report build_report(std::string_view kind, std::string_view thread, std::string_view message,
                    std::string_view location, const std::vector<std::string>& frames,
                    const std::vector<std::string>& recent);

// Stores reports and hands them to the upload queue: at most 20 per process, one per fingerprint
// an hour, at most 20 files in the folder. An empty `folder` is crash_folder() at each use.
class CrashStore {
 public:
  CrashStore(std::filesystem::path folder, logship::LogShipState& ship,
             std::shared_ptr<const Clock> clock);
  void save(Report report);
  // The stored reports still fit for upload, oldest first; deletes the others.
  std::vector<logship::CrashEntry> load_pending();
  void delete_all();
  // Test support: forgets the reports accepted so far (the per-process limit and repeat rule
  // start again).
  void reset_for_tests();
  std::filesystem::path folder() const { return folder_.empty() ? crash_folder() : folder_; }

 private:
  std::filesystem::path folder_;
  logship::LogShipState& ship_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::size_t accepted_ = 0;
  std::map<std::string, Clock::time_point> last_seen_;
};

// The process-wide store: crash_folder() (that of the log folder at the time), ship_state(), the
// real clock.
CrashStore& crash_store();

void save_crash_report(Report report);
std::vector<logship::CrashEntry> load_pending_reports();
void delete_crash_reports();

// A failing thread: its message (none: "(no message)"), where it failed when known, and the
// stack text where it was raised (empty: the current stack).
void on_panic(std::optional<std::string_view> message, std::optional<std::source_location> where,
              std::string_view stack = {});

// A host page's error; `label` is the window's label.
void record_js_error(std::string_view label, std::string_view message, std::string_view stack,
                     std::string_view page);
// The report record_js_error() saves.
Report js_error_report(std::string_view label, std::string_view message, std::string_view stack,
                       std::string_view page, const std::vector<std::string>& recent);

// Fatal signals: arms an async-signal-safe stack dump of the failing thread into the crash
// folder; the dump becomes a "panic" report at the next start (finish_signal_dumps()).
void arm_signal_dump();
// Called from the fatal-signal handler only.
void write_signal_dump(int signal) noexcept;
// Turns the dumps this component left into reports and deletes them.
void finish_signal_dumps();

}  // namespace velmora::telemetry::crash
