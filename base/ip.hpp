// The one IP address value type: IPv4 or IPv6 bytes in network order, parsed from and printed as
// the usual text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes

  static IpAddress v4(std::uint32_t host_order);
  // Dotted-quad IPv4 or any RFC 4291 IPv6 text; nothing for anything else (a NUL included).
  static std::optional<IpAddress> parse(std::string_view text);
  bool is_v4_mapped() const noexcept;
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace velmora
