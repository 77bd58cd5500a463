/*
 * Converts socket addresses between text, the kernel's sockaddr forms and SocketAddress, which
 * keeps address bytes in network order and the port in host order.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::sorrel {

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port;
  // Brackets must go with IPv6 and only with it: "::1:80" would split into "::1" and "80" but is
  // refused below, as is a bracketed IPv4 address.
  bool bracketed = !text.empty() && text.front() == '[';
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddress::parse(host);
  if (!ip || bracketed != ip->v6) return std::nullopt;
  unsigned value = 0;
  // Parsing into a wider type lets 65536 be refused instead of wrapping to 0. The end check
  // refuses trailing text such as "80x".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || value > 65535)
    return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(value)};
}

// A family other than these two yields a default SocketAddress, not an error.
SocketAddress SocketAddress::from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &s6->sin6_addr, 16);
    out.port = ntohs(s6->sin6_port);
    out.flowinfo = s6->sin6_flowinfo;
    out.scope_id = s6->sin6_scope_id;
  } else if (sa->sa_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.ip.bytes.data(), &s4->sin_addr, 4);
    out.port = ntohs(s4->sin_port);
  }
  return out;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Clears padding and unused fields before the family's own are set; the returned length tells
  // the kernel which layout to read.
  std::memset(&out, 0, sizeof out);
  if (ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, ip.bytes.data(), 16);
    s6->sin6_port = htons(port);
    s6->sin6_flowinfo = flowinfo;
    s6->sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  s4->sin_family = AF_INET;
  std::memcpy(&s4->sin_addr, ip.bytes.data(), 4);
  s4->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

// IPv6 gets the brackets parse() demands; flowinfo and scope_id are not part of the text.
std::string SocketAddress::to_string() const {
  return ip.v6 ? "[" + ip.to_string() + "]:" + std::to_string(port)
               : ip.to_string() + ":" + std::to_string(port);
}

}  // namespace velmora::sorrel
