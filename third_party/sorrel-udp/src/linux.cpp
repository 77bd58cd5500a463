// The socket calls: option set-up, sendmsg and recvmsg.
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.hpp"
#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::sorrel {
namespace {

constexpr std::string_view kTarget = "sorrel_udp::imp";

// Returns 0 or the errno value, so callers can tell a refused option from other failures without
// reading errno later.
int system_set_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// An empty setter means the real setsockopt; a caller can pass its own to decide the outcome of
// each option.
int apply(const OptionSetter& setter, int fd, int level, int name, int value) {
  return setter ? setter(fd, level, name, value) : system_set_option(fd, level, name, value);
}

// These codes mean the kernel or socket lacks the option. Other codes count as real failures and
// make open_udp_state() fail.
bool ecn_refused(int code) {
  return code == ENOPROTOOPT || code == EOPNOTSUPP;
}

}  // namespace

Error system_error(std::string_view what, int code) {
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(code), code));
}

// Switches an option on directly, without going through an OptionSetter.
Status set_udp_option(int fd, int level, int name) {
  if (int code = system_set_option(fd, level, name, 1))
    return std::unexpected(system_error("setsockopt", code));
  return {};
}

// Returns how many segments one send may carry, with 1 meaning no segmentation offload.
std::size_t probe_udp_gso(int fd, const OptionSetter& set_option) {
  if (apply(set_option, fd, IPPROTO_UDP, UDP_SEGMENT, 1500) != 0) return 1;
  // The probe set a socket-wide segment size; back at 0, only sends that carry their own
  // UDP_SEGMENT message are split.
  apply(set_option, fd, IPPROTO_UDP, UDP_SEGMENT, 0);
  // The kernel's UDP_MAX_SEGMENTS.
  return 64;
}

// Prepares a socket for send_udp() and recv_udp() and reports which features it has. On an error,
// options already set stay set and the descriptor stays open, so closing it is left to the caller.
Result<UdpState> open_udp_state(int fd, const OptionSetter& set_option) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(system_error("set non-blocking", errno));
  int family = 0;
  socklen_t len = sizeof family;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0)
    return std::unexpected(system_error("read socket family", errno));
  int v6only = 0;
  if (family == AF_INET6) {
    // getsockopt overwrites len with the size it wrote, so it is set anew for each call.
    len = sizeof v6only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0)
      return std::unexpected(system_error("read IPV6_V6ONLY", errno));
  }

  UdpState state;
  // For options the socket cannot do without: a refusal of any kind ends the set-up, with the
  // option named in the error.
  auto must = [&](int level, int name, int value, std::string_view what) -> Status {
    if (int code = apply(set_option, fd, level, name, value))
      return std::unexpected(system_error(what, code));
    return {};
  };
  // An IPv6 socket that is not v6-only also carries IPv4 traffic, so it needs the IPv4 packet info
  // and TOS options as well as the IPv6 ones below.
  if (family == AF_INET || (family == AF_INET6 && !v6only)) {
    if (family == AF_INET) {
      // The probe mode sets don't-fragment and ignores the kernel's cached path MTU, so packets
      // larger than that estimate can still be sent to test the path.
      if (auto s = must(IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, "set IP_MTU_DISCOVER"); !s)
        return std::unexpected(s.error());
    }
    if (auto s = must(IPPROTO_IP, IP_PKTINFO, 1, "set IP_PKTINFO"); !s)
      return std::unexpected(s.error());
    if (int code = apply(set_option, fd, IPPROTO_IP, IP_RECVTOS, 1)) {
      if (!ecn_refused(code)) return std::unexpected(system_error("set IP_RECVTOS", code));
      log::debug(kTarget, "sorrel-udp: ECN disabled for IPv4 (IP_RECVECN unsupported): {}",
                 std::strerror(code));
      // encode_control() then leaves out IP_TOS, and the rest of the socket works as before.
      state.ecn_v4 = false;
    }
  }
  if (family == AF_INET6) {
    if (auto s =
            must(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, "set IPV6_MTU_DISCOVER");
        !s)
      return std::unexpected(s.error());
    if (auto s = must(IPPROTO_IPV6, IPV6_DONTFRAG, 1, "set IPV6_DONTFRAG"); !s)
      return std::unexpected(s.error());
    // Makes the kernel attach the IPV6_PKTINFO message from which recv_udp() takes the destination
    // address and interface.
    if (auto s = must(IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "set IPV6_RECVPKTINFO"); !s)
      return std::unexpected(s.error());
    if (int code = apply(set_option, fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1)) {
      if (!ecn_refused(code)) return std::unexpected(system_error("set IPV6_RECVTCLASS", code));
      log::debug(kTarget, "sorrel-udp: ECN disabled for IPv6 (IPV6_RECVECN unsupported): {}",
                 std::strerror(code));
      state.ecn_v6 = false;
    }
  }
  state.max_segments = probe_udp_gso(fd, set_option);
  // Coalesced receive is an optimisation; a refusal leaves one datagram per receive.
  state.gro = apply(set_option, fd, IPPROTO_UDP, UDP_GRO, 1) == 0;
  return state;
}

// Sends one OutgoingDatagram, which the kernel may split into several packets when a segment size
// is set. A full socket buffer comes back as an error here, unlike the empty queue in recv_udp().
Status send_udp(int fd, const UdpState& state, const OutgoingDatagram& d) {
  // encode_control() refuses a buffer that is not aligned for cmsghdr, which a plain byte array
  // does not promise.
  alignas(cmsghdr) std::array<std::uint8_t, control_buffer_size> control{};
  auto used = encode_control(state, d, control);
  if (!used) return std::unexpected(used.error());
  sockaddr_storage name;
  msghdr msg{};
  msg.msg_name = &name;
  msg.msg_namelen = d.destination.to_sockaddr(name);
  // iovec has no const form, but sendmsg only reads through it.
  iovec iov{const_cast<std::uint8_t*>(d.contents.data()), d.contents.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = *used ? control.data() : nullptr;
  msg.msg_controllen = *used;
  // A signal can interrupt the call before anything is sent, so EINTR repeats it.
  ssize_t n;
  do
    n = sendmsg(fd, &msg, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(system_error("sendmsg", errno));
  return {};
}

// Makes one successful recvmsg at most and fills only the first buffer and slot, so the result is
// 1, or 0 when nothing is waiting.
Result<std::size_t> recv_udp(int fd, const UdpState&,
                             std::span<const std::span<std::uint8_t>> buffers,
                             std::span<ReceivedDatagram> slots) {
  if (buffers.empty() || slots.empty()) return fail("recv_udp needs a buffer and a slot");
  alignas(cmsghdr) std::array<std::uint8_t, control_buffer_size> control{};
  sockaddr_storage name{};
  msghdr msg{};
  msg.msg_name = &name;
  // The kernel reads this as the room available and replaces it with the address length, as it
  // does with msg_controllen.
  msg.msg_namelen = sizeof name;
  iovec iov{buffers[0].data(), buffers[0].size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do
    n = recvmsg(fd, &msg, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The socket is non-blocking, so an empty queue is a normal result and not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(system_error("recvmsg", errno));
  }
  ReceivedDatagram& out = slots[0];
  // Slots may be reused; without the reset, an ECN mark or destination from an earlier receive
  // would remain when this one brings no such message.
  out = ReceivedDatagram{};
  out.length = static_cast<std::size_t>(n);
  // Without a UDP_GRO message the buffer holds one datagram, so the stride is the whole length.
  out.stride = out.length;
  out.source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&name));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // Payload size without header; each branch checks it before copying, so a short message is
    // skipped.
    const std::size_t data_len = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        data_len >= sizeof(in_pktinfo)) {
      in_pktinfo info;
      // Copied out because the payload is not guaranteed to be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      IpAddress ip;
      // When receiving, ipi_addr is the destination from the packet's header.
      std::memcpy(ip.bytes.data(), &info.ipi_addr, 4);
      out.destination = ip;
      out.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               data_len >= sizeof(in6_pktinfo)) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      IpAddress ip;
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &info.ipi6_addr, 16);
      out.destination = ip;
      out.interface_index = info.ipi6_ifindex;
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && data_len >= 1) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && data_len >= 1)) {
      // IP_TOS arrives as one byte, IPV6_TCLASS as an int.
      int value = 0;
      if (data_len >= sizeof(int))
        std::memcpy(&value, CMSG_DATA(c), sizeof value);
      else
        value = *CMSG_DATA(c);
      // The low two bits of the traffic class are the ECN field, the upper six the DSCP: 0xBA
      // gives 2.
      out.ecn = static_cast<Ecn>(value & 3);
    } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && data_len >= sizeof(int)) {
      int stride = 0;
      std::memcpy(&stride, CMSG_DATA(c), sizeof stride);
      // Equal-sized datagrams were joined, the last possibly shorter: length 3000 with stride 1200
      // holds 1200, 1200 and 600 bytes. A stride of 0 would give a reader no way forward, so the
      // default stays.
      if (stride > 0) out.stride = static_cast<std::size_t>(stride);
    }
  }
  return 1;
}

}  // namespace velmora::sorrel
