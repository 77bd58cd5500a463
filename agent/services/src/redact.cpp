#include "agent/services/redact.hpp"

namespace velmora::services {
namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether text[at, at + shape.size()) has digits where `shape` has 'd' and the same other bytes,
// and no digit follows.
bool matches(std::string_view text, std::size_t at, std::string_view shape) {
  if (text.size() - at < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !digit(text[at + i]) : text[at + i] != shape[i]) return false;
  const std::size_t end = at + shape.size();
  return end == text.size() || !digit(text[end]);
}

}  // namespace

std::string redact_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (digit(text[i]) && (i == 0 || !digit(text[i - 1]))) {
      if (matches(text, i, "dddddddddd")) {
        out += "[code]";
        i += 10;
        continue;
      }
      if (matches(text, i, "ddd ddd dddd")) {
        out += "[code]";
        i += 12;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace velmora::services
