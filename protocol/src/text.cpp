#include "protocol/text.hpp"

#include <fmt/format.h>

namespace velmora::protocol {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxLabelChars = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

Utf8Scalar decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (text.size() - pos < len) return {kReplacement, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {value, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Scalar s = decode_utf8(text, pos);
    if (!is_white_space(s.value)) {
      if (begin == text.size()) begin = pos;
      end = pos + s.size;
    }
    pos += s.size;
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

std::string format_mac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::optional<MacAddress> parse_mac(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  MacAddress mac{};
  std::size_t digits = 0;
  std::size_t separators = 0;
  char separator = 0;
  for (const char c : trimmed) {
    if (c == '-' || c == ':') {
      if (separators > 0 && c != separator) return std::nullopt;
      separator = c;
      ++separators;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0 || digits == 12) return std::nullopt;
    mac[digits / 2] = static_cast<std::uint8_t>((mac[digits / 2] << 4) | v);
    ++digits;
  }
  if (digits != 12 || (separators != 0 && separators != 5)) return std::nullopt;
  if (mac == MacAddress{} || (mac[0] & 0x01) != 0) return std::nullopt;
  return mac;
}

bool is_private_ipv4(const Ipv4Octets& addr) {
  return addr[0] == 10 || (addr[0] == 172 && addr[1] >= 16 && addr[1] <= 31) ||
         (addr[0] == 192 && addr[1] == 168);
}

std::optional<std::string> clean_label(std::string_view text) {
  // Decode once, dropping control characters and leading white space.
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Scalar s = decode_utf8(text, pos);
    pos += s.size;
    if (is_control(s.value)) continue;
    if (chars.empty() && is_white_space(s.value)) continue;
    chars.push_back(s.value);
  }
  const auto trim_end = [&] {
    while (!chars.empty() && is_white_space(chars.back()))
      chars.pop_back();
  };
  trim_end();
  if (chars.size() > kMaxLabelChars) chars.resize(kMaxLabelChars);
  trim_end();
  if (chars.empty()) return std::nullopt;
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars)
    append_utf8(out, c);
  return out;
}

}  // namespace velmora::protocol
