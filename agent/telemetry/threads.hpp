// The one way the program starts its own threads: a named thread whose failure (a panic or an
// escaped exception) is reported as a crash, logged as "panic: {}" and ends that thread only.
#pragma once

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace velmora::telemetry {

// A fatal internal error raised on purpose; the thread wrapper reports it with its place and
// the stack of where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where);
  const std::source_location& where() const noexcept { return where_; }
  const std::string& stack() const noexcept { return stack_; }

 private:
  std::source_location where_;
  std::string stack_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// Runs `body`; a failure is reported and swallowed.
void run_guarded(const std::function<void()>& body) noexcept;

// Starts a thread named `name` (at most 15 bytes are kept) running `body` through run_guarded().
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

}  // namespace velmora::telemetry
