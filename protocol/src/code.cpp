#include "protocol/code.hpp"

namespace velmora::protocol {

std::string format_code(std::string_view code) {
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(code[i]) & 0xC0) == 0x80;
  };
  // Text that cannot be cut into groups without splitting a UTF-8 character stays as it is.
  if (code.size() != 10 || continuation(3) || continuation(6)) return std::string(code);
  std::string out;
  out.reserve(12);
  out.append(code.substr(0, 3));
  out.push_back(' ');
  out.append(code.substr(3, 3));
  out.push_back(' ');
  out.append(code.substr(6, 4));
  return out;
}

std::optional<std::string> parse_code(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '-') continue;
    // U+00A0 NO-BREAK SPACE in UTF-8.
    if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      ++i;
      continue;
    }
    if (c < '0' || c > '9' || digits.size() == 10) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 10) return std::nullopt;
  return digits;
}

}  // namespace velmora::protocol
