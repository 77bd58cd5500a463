// The process-wide logging facade: leveled events with a module target and structured fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string key;
  std::string value;
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Hands one event to the installed logger; before set-up, events go to standard error.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

template <class... Args>
void event(Level level, std::string_view target, std::vector<Field> fields,
           fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...), std::move(fields));
}

#define VELMORA_LOG_LEVEL_FN(name, lvl)                                                    \
  template <class... Args>                                                                 \
  void name(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {      \
    if (!enabled(lvl, target)) return;                                                     \
    emit(lvl, target, fmt::format(f, std::forward<Args>(args)...));                        \
  }
VELMORA_LOG_LEVEL_FN(error, Level::Error)
VELMORA_LOG_LEVEL_FN(warn, Level::Warn)
VELMORA_LOG_LEVEL_FN(info, Level::Info)
VELMORA_LOG_LEVEL_FN(debug, Level::Debug)
VELMORA_LOG_LEVEL_FN(trace, Level::Trace)
#undef VELMORA_LOG_LEVEL_FN

}  // namespace velmora::log
