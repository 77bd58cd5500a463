// Message-based UDP I/O with per-packet information: local destination address and interface,
// ECN bits, segmentation offload on send and coalesced receive.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace velmora::sorrel {

using velmora::IpAddress;

// An IP address with a port (and the IPv6 flow information and scope id).
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<SocketAddress> parse(std::string_view text);
  static SocketAddress from_sockaddr(const sockaddr* sa);
  // Fills `out`, returns the length used.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  std::string to_string() const;
  bool operator==(const SocketAddress& o) const { return ip == o.ip && port == o.port; }
};

// ECN codepoints (the low two bits of the TOS / traffic class byte).
enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

// Sets a socket option to the int value; returns 0 or the errno.
using OptionSetter = std::function<int(int fd, int level, int name, int value)>;

struct UdpState {
  std::size_t max_segments = 1;  // most segments one send may carry
  bool ecn_v4 = true;
  bool ecn_v6 = true;
  bool gro = false;  // coalesced receive enabled
};

struct OutgoingDatagram {
  SocketAddress destination;
  std::span<const std::uint8_t> contents;
  std::optional<Ecn> ecn;
  std::optional<std::size_t> segment_size;
  std::optional<IpAddress> source;
};

struct ReceivedDatagram {
  std::size_t length = 0;
  std::size_t stride = 0;  // segment size when several datagrams were coalesced, else length
  SocketAddress source;
  std::optional<Ecn> ecn;
  std::optional<IpAddress> destination;
  std::optional<std::uint32_t> interface_index;  // present together with destination
};

inline constexpr std::size_t control_buffer_size = 128;

// An error carrying the errno of the failed system call.
Error system_error(std::string_view what, int code);

// Prepares the socket for the calls below. `set_option` replaces setsockopt (tests inject
// refusals through it).
Result<UdpState> open_udp_state(int fd, const OptionSetter& set_option = {});

// Writes the control messages for `d` into `buffer`; returns the bytes used.
Result<std::size_t> encode_control(const UdpState& state, const OutgoingDatagram& d,
                                   std::span<std::uint8_t, control_buffer_size> buffer);

// Sends one datagram (or, with a segment size, a train of them) with one sendmsg.
Status send_udp(int fd, const UdpState& state, const OutgoingDatagram& d);

// Receives one datagram into buffers[0] and fills slots[0]; returns 1, or 0 when no datagram
// is waiting on the non-blocking socket.
Result<std::size_t> recv_udp(int fd, const UdpState& state,
                             std::span<const std::span<std::uint8_t>> buffers,
                             std::span<ReceivedDatagram> slots);

// setsockopt with the int value 1.
Status set_udp_option(int fd, int level, int name);

// The most segments one send may carry: 1 when the system refuses segmentation offload.
std::size_t probe_udp_gso(int fd, const OptionSetter& set_option = {});

}  // namespace velmora::sorrel
