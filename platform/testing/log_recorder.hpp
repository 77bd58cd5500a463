// Test support: records every log event of the process as "LEVEL target: message key=value...".
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log_setup.hpp"
#include "platform/testing/event_log.hpp"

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
    std::vector<std::string> texts;
    for (auto& l : lines_.take())
      texts.push_back(std::move(l.text));
    return texts;
  }
  bool saw(std::string_view part) {
    return lines_.wait_for(std::chrono::milliseconds(0),
                           [part](const auto& lines) { return holds(lines, part); });
  }
  // Whether a line as the log file writes it (texts quoted, numbers bare) holds `part`.
  bool saw_written(std::string_view part) {
    return lines_.wait_for(std::chrono::milliseconds(0), [part](const std::vector<Line>& lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const Line& l) { return l.written.find(part) != std::string::npos; });
    });
  }
  // Waits at most `limit` until a line holding `part` is recorded.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit) {
    return lines_.wait_for(limit, [part](const auto& lines) { return holds(lines, part); });
  }

 private:
  // A line as "LEVEL target: message key=value..." and as the log file writes it.
  struct Line {
    std::string text;
    std::string written;
  };

  LogRecorder() {
    log::Setup setup;
    setup.filter = *log::Filter::parse("debug");
    setup.ship = &LogRecorder::hook;
    (void)log::install(std::move(setup));
  }
  static bool holds(const std::vector<Line>& lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Line& l) { return l.text.find(part) != std::string::npos; });
  }
  static void hook(const log::Event& e) noexcept {
    std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) + ": " +
                       std::string(e.message);
    for (const auto& f : e.fields)
      line += " " + f.key + "=" + f.value;
    get().lines_.push({std::move(line), log::format_line(e, false)});
  }
  EventLog<Line> lines_;
};

}  // namespace velmora::testing
