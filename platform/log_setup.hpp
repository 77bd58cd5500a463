// Set-up of the process-wide log facility: the filter, the line format, the daily file writer,
// the bounded non-blocking queue in front of it and the installed chain
// (filter -> shipping hook -> line writer) behind the facade of platform/log.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/log.hpp"

namespace velmora::log {

// Environment variable holding the filter directives.
inline constexpr const char* kFilterEnv = "VELMORA_LOG";
// Lines the non-blocking writer holds before it drops new ones.
inline constexpr std::size_t kQueueCapacity = 128000;

// One event as the consumers see it; the views are valid during the call only.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// Which events pass, by level and target.
//
// Directives are separated by commas; white space around them is ignored. A bare level
// ("error", "warn", "info", "debug", "trace" or "off", any letter case) sets the default; a
// target, "=" and a level set the level of that target and of the targets below it; the most
// specific target wins, and of two equal targets the later one. Without a bare level, targets not
// named are off.
class Filter {
 public:
  // INFO for every target; kTargetDtls, kTargetSctp and kTargetIce (and below) at ERROR.
  static Filter defaults();
  // Nothing when the text is malformed or holds no directive.
  static std::optional<Filter> parse(std::string_view directives);
  // The directives of kFilterEnv when it is set and parses, else the defaults.
  static Filter from_env();

  bool allows(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;
    std::uint8_t level;  // 0: off, else the most verbose Level that passes
  };
  Filter() = default;
  void finish();

  std::uint8_t default_ = 0;
  std::uint8_t max_ = 0;
  std::vector<Directive> targets_;  // longest target first
};

// One line: UTC time with microseconds, level, "target:", message, fields, "\n". With colour the
// level is coloured and the target dimmed (ANSI codes).
std::string format_line(const Event& event, bool colour);
// The same, appended to `out`.
void format_line_to(std::string& out, const Event& event, bool colour);

// "2025-01-31T09:15:02.123456Z".
std::string format_time(std::chrono::system_clock::time_point t);

// The daily file name: "velmora-host.log.2025-01-31" for log name "velmora-host", by UTC date.
std::string daily_file_name(std::string_view log_name, std::chrono::system_clock::time_point t);

// Whether console lines carry colour codes: yes unless NO_COLOR is set to a non-empty value.
bool console_colour() noexcept;

// Receives finished lines on the writer's worker thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  // Called after each batch of lines.
  virtual void flush() {}
};

// How long daily log files are kept.
inline constexpr std::chrono::days kLogRetention{14};

// Deletes the files "<log name>.log.<date>" in `dir` dated more than kLogRetention before the
// UTC date of `now`; files of other names and other logs stay.
void prune_daily_files(const std::filesystem::path& dir, std::string_view log_name,
                       std::chrono::system_clock::time_point now);

// Appends lines to `<dir>/<log name>.log.<UTC date>` (mode 0600), moving to the next day's file
// at the first line written after UTC midnight. Files older than kLogRetention are deleted when
// a file is opened. When the next file cannot be opened it stays on the current one and says so
// on standard error.
class DailyFile final : public LineSink {
 public:
  // Opens today's file; fails when it cannot be opened.
  static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path dir, std::string log_name,
                                                 std::shared_ptr<const Clock> clock = {});
  ~DailyFile() override;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  void write(std::string_view line) override;
  void flush() override;
  // The file being written.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  DailyFile(std::filesystem::path dir, std::string log_name, std::shared_ptr<const Clock> clock);
  void roll(std::chrono::system_clock::time_point now);

  std::filesystem::path dir_;
  std::string log_name_;
  std::shared_ptr<const Clock> clock_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::chrono::system_clock::time_point next_day_;
  std::string buffer_;
};

// A bounded queue of lines in front of one worker thread that writes them, in order, to a sink.
// A line that finds the queue full is dropped, so pushing never waits for the sink. The worker
// gathers a burst for up to 5 ms before writing it, so a burst costs one wake-up.
class AsyncWriter {
 public:
  explicit AsyncWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kQueueCapacity);
  ~AsyncWriter();  // stop()
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // False when the line was dropped (queue full or writer stopped).
  bool push(std::string_view line);
  // Writes out the queued lines and ends the worker; later lines are dropped.
  void stop() noexcept;
  // Waits at most `limit` until every line accepted so far is written; true when it is.
  // Polls without locks, so the fatal-error path may call it.
  bool wait_written(std::chrono::milliseconds limit) noexcept;
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string queued_;                // the queued lines, back to back
  std::vector<std::size_t> lengths_;  // their lengths, one per line
  bool stopping_ = false;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> done_{false};
  std::atomic<std::thread::id> worker_id_{};
  std::mutex stop_mutex_;
  std::thread worker_;
};

// Owns the running writer: releasing it writes out the queued lines and stops the worker.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<AsyncWriter> writer) : writer_(std::move(writer)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();

 private:
  std::shared_ptr<AsyncWriter> writer_;
};

// Sees every event that passed the filter, on the thread that logs, before it is written.
using ShipHook = void (*)(const Event& event) noexcept;

// The chain to install.
struct Setup {
  Filter filter = Filter::defaults();
  ShipHook ship = nullptr;
  // Where lines go, without colour codes; null: straight to standard output.
  std::shared_ptr<AsyncWriter> writer;
  // Colour codes on standard output (only without a writer).
  bool colour = false;
};

// Installs the process-wide chain. Refused when one is installed already.
Status install(Setup setup);

// Test support: back to the state before install(), for a forked child that sets up logging of
// its own. The chain it had stays allocated (other threads of the parent may have held it).
void reset_for_tests() noexcept;

// Waits at most `limit` until the lines logged so far are written (fatal-error path).
void drain(std::chrono::milliseconds limit) noexcept;

}  // namespace velmora::log
