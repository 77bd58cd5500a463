#include "agent/state/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace velmora::state {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence that starts at s[i]; returns its length, or 0 when it is not a
// well-formed sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    std::size_t len = decode_utf8(s, begin, c);
    if (len == 0 || !is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    std::size_t len = decode_utf8(s, start, c);
    if (len != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

struct IpAddress {
  IpFamily family;
  IpBytes bytes{};
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  IpAddress ip{IpFamily::IPv4, {}};
  if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = IpFamily::IPv6;
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// An unsigned decimal u8 with at most one leading '+'.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

Result<Cidr> parse_cidr(std::string_view entry) {
  std::string_view trimmed = trim_unicode(entry);
  std::size_t slash = trimmed.find('/');
  std::string_view address_part = trimmed.substr(0, slash);
  auto ip = parse_ip(address_part);
  if (!ip) return fail("not an IP address: {}", trimmed);
  std::uint8_t max_len = ip->family == IpFamily::IPv4 ? 32 : 128;
  Cidr cidr{ip->family, ip->bytes, max_len};
  if (slash == std::string_view::npos) return cidr;
  auto len = parse_u8(trimmed.substr(slash + 1));
  if (!len) return fail("bad prefix length: {}", trimmed);
  if (*len > max_len) return fail("prefix length too large: {}", trimmed);
  cidr.prefix_len = *len;
  return cidr;
}

Result<std::vector<Cidr>> parse_cidr_list(std::span<const std::string> entries) {
  std::vector<Cidr> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto cidr = parse_cidr(entry);
    if (!cidr) return std::unexpected(std::move(cidr.error()));
    out.push_back(*cidr);
  }
  return out;
}

bool prefix_match(const IpBytes& a, const IpBytes& b, std::uint8_t prefix_len) {
  unsigned p = std::min<unsigned>(prefix_len, 128);
  unsigned whole = p / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  unsigned rest = p % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool cidr_allows(std::span<const Cidr> list, std::string_view source) {
  if (list.empty()) return true;
  auto ip = parse_ip(trim_unicode(source));
  if (!ip) return false;
  return std::any_of(list.begin(), list.end(), [&](const Cidr& c) {
    return c.family == ip->family && prefix_match(c.address, ip->bytes, c.prefix_len);
  });
}

}  // namespace velmora::state
