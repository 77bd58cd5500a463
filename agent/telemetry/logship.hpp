// Log shipping, the in-process half: the log chain's shipping hook, the bounded upload queue of
// line records, the ring of recent lines for crash reports, the queue of crash reports waiting
// for upload, the status for the pages, the upload address and the upload bodies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/telemetry/crash_format.hpp"
#include "base/clock.hpp"
#include "platform/log_setup.hpp"
#include "protocol/ui.hpp"

namespace velmora::telemetry::logship {

inline constexpr std::size_t kQueueLimit = 5000;
inline constexpr std::size_t kRecentLimit = 50;
inline constexpr std::size_t kRecentChars = 500;
inline constexpr std::size_t kCrashQueueLimit = 20;
inline constexpr std::size_t kLineChars = 4000;
// Environment variable naming another upload address, or "off".
inline constexpr const char* kLogUrlEnv = "VELMORA_LOG_URL";

struct LogRecord {
  std::string level;          // "info", "warn" or "error"
  std::uint64_t time_ns = 0;  // since the epoch; 0 before it
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

// Where lines go.
struct LogTarget {
  enum class Kind { Off, Server, Url };
  Kind kind = Kind::Server;
  std::string url;  // Kind::Url only
  bool operator==(const LogTarget&) const = default;
};

// A crash report waiting for upload, with its stored file if it has one.
struct CrashEntry {
  crash::Report report;
  std::optional<std::filesystem::path> file;
};

// The shipping state; one per process (ship_state()), others in tests.
class LogShipState {
 public:
  LogShipState() = default;
  LogShipState(const LogShipState&) = delete;
  LogShipState& operator=(const LogShipState&) = delete;

  // The shipping hook's work for one event that passed the filter.
  void on_event(const log::Event& event) noexcept;
  void push_log_record(LogRecord record);
  std::vector<LogRecord> take_log_batch(std::size_t max_lines, std::size_t max_bytes);
  void requeue_log_batch(std::vector<LogRecord> batch);
  std::size_t queued() const;

  void switch_log_shipping(bool on);
  // Sets `forced_off` and the upload address; the rest of the start is start_log_shipping().
  void set_target(bool forced_off, std::string url);
  protocol::LogUploadStatus status() const;
  std::vector<std::string> recent_log_lines() const;

  bool shipping_on() const noexcept { return shipping_on_.load(std::memory_order_acquire); }
  void queue_crash_report(crash::Report report, std::optional<std::filesystem::path> file);
  std::optional<CrashEntry> take_crash_entry();
  void return_crash_entry(CrashEntry entry);  // to the front
  void replace_crash_queue(std::vector<CrashEntry> entries);
  std::size_t crash_queued() const;

  // The upload task's updates of the status record.
  void note_url(std::string url);
  void note_accepted(std::size_t lines, std::uint64_t now_ms);
  void note_refused(std::size_t lines, std::string detail);
  void note_retry(std::string detail);
  void note_client_error(std::string detail);

 private:
  mutable std::mutex status_mu_;
  protocol::LogUploadStatus st_{false, "", false, protocol::LogUploadState::Waiting, "", {}, 0, 0};

  mutable std::mutex queue_mu_;
  std::deque<LogRecord> queue_;

  mutable std::mutex recent_mu_;
  std::deque<std::string> recent_;

  mutable std::mutex crash_mu_;
  std::deque<CrashEntry> crashes_;

  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> shipping_on_{true};
};

// The process-wide state, created on first use and never freed.
LogShipState& ship_state();

// The hook installed in the log chain.
void ship_layer_on_event(const log::Event& event) noexcept;

// VELMORA_LOG_URL: unset or not UTF-8: the server's address; blank or "off" (any case): off;
// otherwise the address without trailing "/". Only https, or http to a loopback host, is taken:
// requests carry the device secret. Any other address gives off with the reason in `refused`.
LogTarget log_url_override(std::string* refused = nullptr);

// The upload address of a target that is not off; `server_url` is the agent's live server URL.
std::string log_upload_url(const LogTarget& target, std::string_view server_url);

// Compact JSON bodies, keys in ascending byte order.
std::string log_batch_body(std::string_view component, std::string_view host,
                           const std::vector<LogRecord>& records);
std::string crash_upload_body(std::string_view component, std::string_view host,
                              const crash::Report& report);

// Deletes the entry's stored file (errors ignored).
void drop_crash_entry(CrashEntry entry);

}  // namespace velmora::telemetry::logship
