// The IP allow list: entries of the form "address" or "address/prefix" and source matching.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::state {

enum class IpFamily : std::uint8_t { IPv4, IPv6 };

// An address in network byte order; an IPv4 address fills the first 4 bytes.
using IpBytes = std::array<std::uint8_t, 16>;

struct Cidr {
  IpFamily family = IpFamily::IPv4;
  IpBytes address{};  // as written, host bits not masked
  std::uint8_t prefix_len = 0;

  bool operator==(const Cidr&) const = default;
};

// Parses one entry; errors: "not an IP address: {}", "bad prefix length: {}",
// "prefix length too large: {}", each with the trimmed entry.
Result<Cidr> parse_cidr(std::string_view entry);

// Parses every entry in order; the first bad entry's error ends the parse.
Result<std::vector<Cidr>> parse_cidr_list(std::span<const std::string> entries);

// True when the leading `prefix_len` bits of a and b agree (0 matches everything).
bool prefix_match(const IpBytes& a, const IpBytes& b, std::uint8_t prefix_len);

// True when the source may connect: any source for an empty list, else a source address that
// some entry of its own family matches.
bool cidr_allows(std::span<const Cidr> list, std::string_view source);

}  // namespace velmora::state
