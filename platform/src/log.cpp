#include "platform/log.hpp"

#include <cstdio>

namespace velmora::log {

bool enabled(Level level, std::string_view) noexcept { return level <= Level::Info; }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmora::log
