// Detection of financial windows on the local desktop: title classification, the window scan
// and the short cache of its result that all sessions share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmora::desktop {

enum class FinCategory : std::uint8_t { Bank = 0, Securities = 1, Card = 2, Finance = 3 };

// "bank", "securities", "card" or "finance".
std::string_view fin_category_name(FinCategory c) noexcept;

// White space (the Unicode White_Space property) removed, every other character lower-cased with
// its full mapping. Invalid UTF-8 becomes U+FFFD.
std::string normalize_title(std::string_view title);

// The category of one window title, or nothing.
std::optional<FinCategory> classify_title(std::string_view title);

// The answer of one scan: the category of the front-most financial window, or nothing when every
// visible window was read and none is financial. A scan that could not look at every window and
// found nothing is an error, never "nothing".
using FinScan = Result<std::optional<FinCategory>>;

// Walks the top-level windows of an X display front to back. Holds one X connection, opened on the
// first scan and again after it broke; use from one thread at a time.
class WindowScanner {
 public:
  // `display` empty: the environment's DISPLAY.
  explicit WindowScanner(std::string display = {});
  ~WindowScanner();
  WindowScanner(WindowScanner&&) noexcept;
  WindowScanner& operator=(WindowScanner&&) noexcept;

  FinScan scan_windows();

 private:
  struct State;
  std::string display_;
  std::unique_ptr<State> state_;
};

// The cached scan shared by every session: a scan runs when the last one is 700 ms old or older,
// with the lock held, so callers arriving meanwhile wait for it and share its answer. Failures
// are cached like answers.
class FinGuard {
 public:
  using ScanFn = std::function<FinScan()>;

  static constexpr std::chrono::milliseconds kMaxAge{700};

  explicit FinGuard(ScanFn scan, std::shared_ptr<Clock> clock = real_clock());

  // Blocking: run it off the session's task.
  FinScan financial_window_open();

 private:
  std::mutex m_;
  ScanFn scan_;
  std::shared_ptr<Clock> clock_;
  std::optional<Clock::time_point> last_;
  FinScan result_{std::nullopt};
};

// A guard scanning the given X display (the environment's DISPLAY, read now, when empty). Without
// a display named there is no desktop to watch: nullptr, so that no guard runs. A display named
// but unreachable, or lost later, fails the scans.
std::shared_ptr<FinGuard> new_x11_fin_guard(std::string display = {});

}  // namespace velmora::desktop
