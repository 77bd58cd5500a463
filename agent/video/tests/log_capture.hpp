// Test support: the events this process logs, as "target|message|key=value..." lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_setup.hpp"

namespace velmora::video::testing {

class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture capture;
    return capture;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  LogCapture() {
    log::Setup setup;
    setup.ship = &LogCapture::ship;
    (void)log::install(std::move(setup));
  }
  static void ship(const log::Event& e) noexcept {
    std::string line = std::string(e.target) + "|" + std::string(e.message);
    for (const auto& f : e.fields)
      line += "|" + f.key + "=" + f.value;
    auto& self = get();
    std::lock_guard lock(self.m_);
    self.lines_.push_back(std::move(line));
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::video::testing
