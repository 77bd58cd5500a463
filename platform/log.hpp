// The process-wide logging facade: leveled events with a module target and structured fields.
//
// Targets are module paths ("agent::session", "sas::server"). The filter is hierarchical: a level
// set for "rtc" also applies to "rtc::ice" and "rtc::ice::agent", not to "rtcx". The set-up of the
// facility (filter, file writer, shipping hook) is in platform/log_setup.hpp.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets of the WebRTC stack's layers that the default filter passes at ERROR only.
inline constexpr std::string_view kTargetDtls = "rtc::dtls";
inline constexpr std::string_view kTargetSctp = "rtc::sctp";
inline constexpr std::string_view kTargetIce = "rtc::ice";
// Events on this target are written locally and never shipped to the server.
inline constexpr std::string_view kTargetLocal = "velmora::local";

// Numbers and flags, written in fields without quotes.
template <class T>
concept FieldNumber = std::integral<T> || std::floating_point<T>;

// A named value of an event, written after the message as ` key="text"` or ` key=42`.
struct Field {
  std::string key;
  std::string value;
  bool text = true;  // text values are written quoted and escaped; numbers and flags as they are

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  template <FieldNumber T>
  Field(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)), text(false) {}
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Hands one event to the installed logger; before set-up, events go to standard error.
void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

template <class... Args>
void event(Level level, std::string_view target, std::vector<Field> fields,
           fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...), std::move(fields));
}

#define VELMORA_LOG_LEVEL_FN(name, lvl)                                               \
  template <class... Args>                                                            \
  void name(std::string_view target, fmt::format_string<Args...> f, Args&&... args) { \
    if (!enabled(lvl, target)) return;                                                \
    emit(lvl, target, fmt::format(f, std::forward<Args>(args)...));                   \
  }
VELMORA_LOG_LEVEL_FN(error, Level::Error)
VELMORA_LOG_LEVEL_FN(warn, Level::Warn)
VELMORA_LOG_LEVEL_FN(info, Level::Info)
VELMORA_LOG_LEVEL_FN(debug, Level::Debug)
VELMORA_LOG_LEVEL_FN(trace, Level::Trace)
#undef VELMORA_LOG_LEVEL_FN

// One line per interval for an event that can repeat without bound (one per message a peer
// sends, say): the first passes, those within the interval after it are only counted, and the
// next one that passes carries their count in the field "repeated". Thread-safe.
class Repeats {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Repeats(std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
      : interval_(interval) {}

  // Whether the event at `now` is written: the count held back since the last one written.
  std::optional<std::uint64_t> pass(TimePoint now);

  template <class... Args>
  void event(Level level, std::string_view target, TimePoint now, std::vector<Field> fields,
             fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    const auto held = pass(now);
    if (!held) return;
    if (*held > 0) fields.emplace_back("repeated", *held);
    emit(level, target, fmt::format(f, std::forward<Args>(args)...), std::move(fields));
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<TimePoint> last_;
  std::uint64_t held_ = 0;
};

}  // namespace velmora::log
