// Text helpers: MAC addresses, private IPv4 addresses and display labels (UTF-8 itself is in
// base/utf8.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::protocol {

// Six bytes, first byte first.
using MacAddress = std::array<std::uint8_t, 6>;
// Four octets in network order: {10, 0, 0, 1} is 10.0.0.1.
using Ipv4Octets = std::array<std::uint8_t, 4>;

// "00:1a:2b:3c:4d:5e": lower-case hex pairs joined by colons.
std::string format_mac(const MacAddress& mac);

// Reads twelve hex digits, either bare or with five equal separators ("-" or ":"), with white
// space around them. Refuses the all-zero address and group addresses (low bit of the first byte).
std::optional<MacAddress> parse_mac(std::string_view text);

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_ipv4(const Ipv4Octets& addr);

// Removes control characters, trims white space, keeps at most 64 characters; nothing when empty.
// Invalid UTF-8 bytes become U+FFFD.
std::optional<std::string> clean_label(std::string_view text);

}  // namespace velmora::protocol
