/*
 * Holds log lines and crash reports in memory until they are uploaded, and builds the addresses
 * and JSON bodies for that. Events enter through on_event and wait in a bounded queue; a sender
 * takes a batch, then reports the outcome through the note_ methods or puts the batch back. Crash
 * reports go through a queue of their own and may have a file on disk. Recent lines, the queue,
 * the crash queue and the status each have their own mutex, and no method here holds two at once.
 */
#include "agent/telemetry/logship.hpp"

#include <cstdlib>
#include <utility>

#include "agent/device/system.hpp"
#include "agent/http/address.hpp"
#include "agent/http/client.hpp"
#include "agent/telemetry/redact.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "protocol/wire.hpp"

namespace velmora::telemetry::logship {
namespace {

namespace fs = std::filesystem;
using protocol::LogUploadState;

// Cuts to `n` characters and appends "…" when longer.
std::string cut_chars(std::string text, std::size_t n) {
  // Text that is cut ends up with n + 1 characters, the last being the added mark.
  if (char_count(text) <= n) return text;
  std::string out(first_chars(text, n));
  out += "\u2026";
  return out;
}

// log_batch_body fills this by position, so the order of members matters: swapping two of the
// strings would still compile and put values under the wrong keys.
struct BatchBody {
  std::string component;
  std::string host;
  std::vector<std::vector<std::string>> lines;
  std::string os;
  std::string version;
};

// Filled by position as well, in crash_upload_body.
struct CrashBody {
  std::string component;
  nlohmann::json crash;
  std::string host;
  std::vector<std::vector<std::string>> lines;
  std::string os;
  std::string version;
};

}  // namespace
}  // namespace velmora::telemetry::logship

namespace velmora::protocol::json {
// Maps each member to its JSON key. The specialisation has to stand in the protocol's namespace
// and before the first to_string call on the type, which is why the shipping namespace is closed
// and opened again around it.
template <>
struct RecordSchema<telemetry::logship::BatchBody> {
  using R = telemetry::logship::BatchBody;
  [[maybe_unused]] static constexpr std::string_view name = "BatchBody";
  static constexpr auto fields = std::tuple{
      field<&R::component>("component"), field<&R::host>("host"),
      field<&R::lines>("lines"),         field<&R::os>("os"),
      field<&R::version>("version"),
  };
};
template <>
struct RecordSchema<telemetry::logship::CrashBody> {
  using R = telemetry::logship::CrashBody;
  [[maybe_unused]] static constexpr std::string_view name = "CrashBody";
  static constexpr auto fields = std::tuple{
      field<&R::component>("component"), field<&R::crash>("crash"), field<&R::host>("host"),
      field<&R::lines>("lines"),         field<&R::os>("os"),       field<&R::version>("version"),
  };
};
}  // namespace velmora::protocol::json

namespace velmora::telemetry::logship {

// Turns an event into one line of the form "target: message key=value". Debug and trace events,
// local-target events, and everything while shipping is off are ignored before any memory is used.
void LogShipState::on_event(const log::Event& event) noexcept {
  if (event.level == log::Level::Debug || event.level == log::Level::Trace) return;
  if (event.target == log::kTargetLocal || !shipping_on()) return;
  try {
    std::string line;
    line.reserve(event.target.size() + event.message.size() + 2);
    line.append(event.target).append(": ");
    // A field named "message" stands in for the message.
    std::string_view message = event.message;
    for (const auto& f : event.fields)
      if (f.key == "message") message = f.value;
    line.append(message);
    for (const auto& f : event.fields) {
      if (f.key == "message") continue;
      line.append(" ").append(f.key).append("=").append(f.value);
    }
    line = cut_chars(std::move(line), kLineChars);
    LogRecord record;
    record.level = event.level == log::Level::Warn    ? "warn"
                   : event.level == log::Level::Error ? "error"
                                                      : "info";
    const auto since = event.time.time_since_epoch();
    // A time before 1970 is sent as 0, since the cast to unsigned would turn it into a huge
    // number.
    record.time_ns = since.count() < 0
                         ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    record.text = redact_codes(line);
    push_log_record(std::move(record));
  } catch (...) {
    // Out of memory while logging: the line is not shipped.
  }
}

void LogShipState::push_log_record(LogRecord record) {
  // The ring of recent lines is only tried: if another thread holds it, this line is left out of
  // the ring but still queued. It is filled before the record is moved into the queue below.
  if (std::unique_lock ring(recent_mu_, std::try_to_lock); ring.owns_lock()) {
    if (recent_.size() >= kRecentLimit) recent_.pop_front();
    recent_.emplace_back(first_chars(record.text, kRecentChars));
  }
  std::lock_guard lock(queue_mu_);
  // A full queue loses its oldest line, and the loss shows in the dropped count.
  if (queue_.size() >= kQueueLimit) {
    queue_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  queue_.push_back(std::move(record));
}

// Takes records from the front, oldest first, up to either limit. With max_bytes 100 and texts of
// 40 and 50 bytes, the first counts 72 and the second would bring it to 154, so the batch holds
// one.
std::vector<LogRecord> LogShipState::take_log_batch(std::size_t max_lines, std::size_t max_bytes) {
  std::vector<LogRecord> batch;
  std::lock_guard lock(queue_mu_);
  std::size_t bytes = 0;
  while (!queue_.empty() && batch.size() < max_lines) {
    const std::size_t next = queue_.front().text.size() + 32;
    // The first record is taken whatever its size; otherwise one longer than max_bytes would block
    // the queue for good.
    if (!batch.empty() && bytes + next > max_bytes) break;
    bytes += next;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

// Puts an unsent batch back ahead of newer lines, in its old order. If that overfills the queue,
// the oldest lines go, which are those of the batch itself, and are counted as dropped.
void LogShipState::requeue_log_batch(std::vector<LogRecord> batch) {
  std::lock_guard lock(queue_mu_);
  queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  while (queue_.size() > kQueueLimit) {
    queue_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::size_t LogShipState::queued() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

// Being forced off wins over on. Turning off also empties both queues and deletes the files of the
// waiting crash reports; lines cleared this way are not added to the dropped count.
void LogShipState::switch_log_shipping(bool on) {
  bool now_on = false;
  {
    std::lock_guard lock(status_mu_);
    st_.enabled = on && !st_.forced_off;
    now_on = st_.enabled;
    st_.state = !now_on            ? LogUploadState::Off
                : st_.last_sent_at ? LogUploadState::Ok
                                   : LogUploadState::Waiting;
    st_.detail.clear();
  }
  // The flag changes before the queue is cleared, so events that test it afterwards are turned
  // away and do not fill the queue again.
  shipping_on_.store(now_on, std::memory_order_release);
  if (now_on) return;
  {
    std::lock_guard lock(queue_mu_);
    queue_.clear();
  }
  std::deque<CrashEntry> gone;
  {
    std::lock_guard lock(crash_mu_);
    // Taken out under the lock and dropped after it, so the files are deleted without holding up
    // other users of the crash queue.
    gone.swap(crashes_);
  }
  for (auto& e : gone)
    drop_crash_entry(std::move(e));
}

// Only records the setting. enabled and the state change at the next switch_log_shipping, so this
// has to come first.
void LogShipState::set_target(bool forced_off, std::string url) {
  std::lock_guard lock(status_mu_);
  st_.forced_off = forced_off;
  st_.url = forced_off ? std::string() : std::move(url);
}

protocol::LogUploadStatus LogShipState::status() const {
  protocol::LogUploadStatus s;
  {
    std::lock_guard lock(status_mu_);
    s = st_;
  }
  // The counters are read outside the lock, so they can be slightly newer than the rest of the
  // copy.
  s.sent = sent_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  return s;
}

// Does not wait for the ring: an empty result means either no lines yet or that another thread was
// using it.
std::vector<std::string> LogShipState::recent_log_lines() const {
  std::unique_lock ring(recent_mu_, std::try_to_lock);
  if (!ring.owns_lock()) return {};
  return {recent_.begin(), recent_.end()};
}

// Does nothing when shipping is off or the crash queue is busy; a file given with the report is
// then left on disk.
void LogShipState::queue_crash_report(crash::Report report, std::optional<fs::path> file) {
  if (!shipping_on()) return;
  std::unique_lock lock(crash_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (crashes_.size() >= kCrashQueueLimit) crashes_.pop_front();  // its file stays
  crashes_.push_back({std::move(report), std::move(file)});
}

// The entry leaves the queue and belongs to the caller, who ends with drop_crash_entry to delete
// its file or return_crash_entry to try again.
std::optional<CrashEntry> LogShipState::take_crash_entry() {
  std::lock_guard lock(crash_mu_);
  if (crashes_.empty()) return std::nullopt;
  CrashEntry e = std::move(crashes_.front());
  crashes_.pop_front();
  return e;
}

void LogShipState::return_crash_entry(CrashEntry entry) {
  std::lock_guard lock(crash_mu_);
  crashes_.push_front(std::move(entry));
  // Here the newest entry makes room, whereas queue_crash_report gives up the oldest; otherwise
  // the entry just returned could be the one lost. The file of the removed entry stays.
  if (crashes_.size() > kCrashQueueLimit) crashes_.pop_back();
}

void LogShipState::replace_crash_queue(std::vector<CrashEntry> entries) {
  std::lock_guard lock(crash_mu_);
  crashes_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::size_t LogShipState::crash_queued() const {
  std::lock_guard lock(crash_mu_);
  return crashes_.size();
}

void LogShipState::note_url(std::string url) {
  std::lock_guard lock(status_mu_);
  st_.url = std::move(url);
}

// The time is kept even when shipping was turned off meanwhile, but the state then stays as it is.
// switch_log_shipping later uses that time to choose Ok over Waiting.
void LogShipState::note_accepted(std::size_t lines, std::uint64_t now_ms) {
  sent_.fetch_add(lines, std::memory_order_relaxed);
  std::lock_guard lock(status_mu_);
  if (st_.enabled) {
    st_.state = LogUploadState::Ok;
    st_.detail.clear();
  }
  st_.last_sent_at = now_ms;
}

// Counts the lines as lost, unlike note_retry, which leaves the counters alone.
void LogShipState::note_refused(std::size_t lines, std::string detail) {
  dropped_.fetch_add(lines, std::memory_order_relaxed);
  std::lock_guard lock(status_mu_);
  st_.state = LogUploadState::Error;
  st_.detail = std::move(detail);
}

void LogShipState::note_retry(std::string detail) {
  std::lock_guard lock(status_mu_);
  // A failure that arrives after shipping was turned off must not replace the Off state.
  if (!st_.enabled) return;
  st_.state = LogUploadState::Error;
  st_.detail = std::move(detail);
}

void LogShipState::note_client_error(std::string detail) {
  std::lock_guard lock(status_mu_);
  st_.state = LogUploadState::Error;
  st_.detail = std::move(detail);
}

LogShipState& ship_state() {
  // Never destroyed: threads may still log while the process exits.
  static LogShipState& state = *new LogShipState;
  return state;
}

void ship_layer_on_event(const log::Event& event) noexcept {
  ship_state().on_event(event);
}

// An unset or non-UTF-8 variable gives the default target; an empty value or "off" in any case
// turns shipping off.
LogTarget log_url_override(std::string* refused) {
  const char* raw = std::getenv(kLogUrlEnv);
  if (!raw || !valid_utf8(raw)) return {};
  std::string_view value = trim_white_space(raw);
  if (value.empty() || ascii_lower(value) == "off") return {LogTarget::Kind::Off, ""};
  while (!value.empty() && value.back() == '/')
    value.remove_suffix(1);
  std::string url(value);
  // Tested with the path added, as log_upload_url will use it. A refused address turns shipping
  // off instead of falling back to the server, and the caller gets the value as it was set.
  if (!http::secure_address(url + "/api/agent/logs")) {
    if (refused) *refused = trim_white_space(raw);
    return {LogTarget::Kind::Off, ""};
  }
  return {LogTarget::Kind::Url, std::move(url)};
}

// Any kind but Url leads to the server's address, even Off, so the caller has to check for Off
// first. Trailing slashes go, so that the path is joined with a single one.
std::string log_upload_url(const LogTarget& target, std::string_view server_url) {
  std::string base =
      target.kind == LogTarget::Kind::Url ? target.url : http::http_base_url(server_url);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + "/api/agent/logs";
}

std::string log_batch_body(std::string_view component, std::string_view host,
                           const std::vector<LogRecord>& records) {
  BatchBody body{std::string(component),
                 std::string(host),
                 {},
                 std::string(protocol::kOsName),
                 std::string(device::program_version())};
  body.lines.reserve(records.size());
  for (const auto& r : records)
    body.lines.push_back({std::to_string(r.time_ns), r.level, r.text});
  return protocol::json::to_string(body);
}

std::string crash_upload_body(std::string_view component, std::string_view host,
                              const crash::Report& report) {
  CrashBody body{
      std::string(component),         crash::write_report_value(report),     std::string(host), {},
      std::string(protocol::kOsName), std::string(device::program_version())};
  return protocol::json::to_string(body);
}

void drop_crash_entry(CrashEntry entry) {
  if (entry.file) {
    std::error_code ec;
    // A failure, such as a file that is already gone, is ignored.
    fs::remove(*entry.file, ec);
  }
}

}  // namespace velmora::telemetry::logship
