#include "protocol/text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace velmora::protocol {
namespace {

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

}  // namespace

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
