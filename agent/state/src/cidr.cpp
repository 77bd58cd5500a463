#include "agent/state/cidr.hpp"

#include <algorithm>
#include <optional>

#include "base/ip.hpp"
#include "base/utf8.hpp"

namespace velmora::state {
namespace {

// The allow list's own view of an address.
struct Parsed {
  IpFamily family;
  IpBytes bytes;
};

std::optional<Parsed> parse_ip(std::string_view text) {
  auto ip = IpAddress::parse(text);
  if (!ip) return std::nullopt;
  return Parsed{ip->v6 ? IpFamily::IPv6 : IpFamily::IPv4, ip->bytes};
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
  std::string_view trimmed = trim_white_space(entry);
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
  auto ip = parse_ip(trim_white_space(source));
  if (!ip) return false;
  return std::any_of(list.begin(), list.end(), [&](const Cidr& c) {
    return c.family == ip->family && prefix_match(c.address, ip->bytes, c.prefix_len);
  });
}

}  // namespace velmora::state
