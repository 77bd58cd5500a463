// Test support: records every log event of the process as "LEVEL target: message key=value...".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_setup.hpp"

namespace velmora::testing {

// Installs itself as the process's log chain (every level) on first use.
class LogRecorder {
 public:
  static LogRecorder& get() {
    static LogRecorder r;
    return r;
  }
  // The lines so far; the record starts empty again.
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    written_.clear();
    return std::exchange(lines_, {});
  }
  bool saw(std::string_view part) {
    std::lock_guard lock(m_);
    return holds(part);
  }
  // Whether a line as the log file writes it (texts quoted, numbers bare) holds `part`.
  bool saw_written(std::string_view part) {
    std::lock_guard lock(m_);
    return std::any_of(written_.begin(), written_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Waits at most `limit` until a line holding `part` is recorded.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return logged_.wait_for(lock, limit, [&] { return holds(part); });
  }

 private:
  LogRecorder() {
    log::Setup setup;
    setup.filter = *log::Filter::parse("debug");
    setup.ship = &LogRecorder::hook;
    (void)log::install(std::move(setup));
  }
  bool holds(std::string_view part) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static void hook(const log::Event& e) noexcept {
    std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) + ": " +
                       std::string(e.message);
    for (const auto& f : e.fields)
      line += " " + f.key + "=" + f.value;
    std::string written = log::format_line(e, false);
    auto& r = get();
    {
      std::lock_guard lock(r.m_);
      r.lines_.push_back(std::move(line));
      r.written_.push_back(std::move(written));
    }
    r.logged_.notify_all();
  }
  std::mutex m_;
  std::condition_variable logged_;
  std::vector<std::string> lines_;
  std::vector<std::string> written_;
};

}  // namespace velmora::testing
