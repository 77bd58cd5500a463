/*
 * Exercises the UDP layer over real loopback sockets, and the address parser and control-message
 * encoder directly. Most transfers bind a receiver to port 0, take the address the kernel
 * assigned, send to it and check the slot filled by recv_udp. The UdpState from open_udp_state
 * decides which control messages a send adds, so it is obtained before the traffic, or built by
 * hand to force a particular combination. Refused socket options are simulated by injecting an
 * OptionSetter.
 */
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::sorrel {
namespace {

// Owns one datagram descriptor and closes it on destruction. Copying is deleted because two owners
// would close the same descriptor twice.
class Socket {
 public:
  explicit Socket(int family) : fd_(socket(family, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  SocketAddress bind_to(const char* text) {
    auto addr = SocketAddress::parse(text);
    EXPECT_TRUE(addr);
    sockaddr_storage ss;
    socklen_t len = addr->to_sockaddr(ss);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // getsockname reads len as the buffer capacity, so it must be restored after bind used it for
    // the address length.
    len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  }

 private:
  int fd_;
};

// False on a two-second timeout or a poll error, so a lost datagram fails a test instead of
// hanging it.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 2000) == 1;
}

// Receives one datagram into buf and returns its slot. It uses EXPECT because ASSERT needs a void
// function; after a failure the caller may therefore get a default slot with length 0.
ReceivedDatagram receive(int fd, const UdpState& state, std::vector<std::uint8_t>& buf) {
  EXPECT_TRUE(wait_readable(fd));
  std::span<std::uint8_t> b(buf);
  ReceivedDatagram slot;
  auto n = recv_udp(fd, state, std::span(&b, 1), std::span(&slot, 1));
  EXPECT_TRUE(n) << (n ? "" : n.error().what());
  EXPECT_EQ(n.value_or(0), 1u);
  return slot;
}

TEST(SocketAddress, ParsesAndPrints) {
  auto v4 = SocketAddress::parse("127.0.0.1:5000");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->to_string(), "127.0.0.1:5000");
  auto v6 = SocketAddress::parse("[::ffff:192.0.2.1]:9");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ip.is_v4_mapped());
  // In order: no port, port above 65535, IPv6 without brackets, no colon after the bracket, a host
  // that is not an address, and an empty port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "::1:5", "[::1]5", "x:1", "1.2.3.4:"})
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
}

TEST(SorrelUdp, LoopbackCarriesDestinationAndEcn) {
  struct Case {
    int family;
    const char* bind;
    const char* expect_dst;
  };
  for (const Case& c : {Case{AF_INET, "0.0.0.0:0", "127.0.0.1"}, Case{AF_INET6, "[::]:0", "::1"}}) {
    Socket rx(c.family), tx(c.family);
    // Binding to the wildcard means the bound address cannot reveal the destination; it has to
    // come from per-packet information.
    auto rx_addr = rx.bind_to(c.bind);
    auto rx_state = open_udp_state(rx.fd());
    auto tx_state = open_udp_state(tx.fd());
    ASSERT_TRUE(rx_state && tx_state);
    EXPECT_TRUE(rx_state->ecn_v4);
    // Port 1 is only a placeholder that lets the text parse; the receiver's real port replaces it.
    SocketAddress to = *SocketAddress::parse(c.family == AF_INET ? "127.0.0.1:1" : "[::1]:1");
    to.port = rx_addr.port;
    std::vector<std::uint8_t> payload(300, 0xab);
    for (Ecn ecn : {Ecn::Ect0, Ecn::Ect1, Ecn::Ce}) {
      ASSERT_TRUE(send_udp(tx.fd(), *tx_state, {to, payload, ecn, {}, {}}));
      std::vector<std::uint8_t> buf(2048);
      auto got = receive(rx.fd(), *rx_state, buf);
      EXPECT_EQ(got.length, 300u);
      EXPECT_EQ(got.stride, 300u);
      ASSERT_TRUE(got.destination);
      EXPECT_EQ(got.destination->to_string(), c.expect_dst);
      EXPECT_TRUE(got.interface_index);
      EXPECT_EQ(got.ecn, ecn);
    }
  }
}

TEST(SorrelUdp, SegmentedSendArrivesAsSeparateDatagrams) {
  // rx deliberately skips open_udp_state, so coalesced receive stays off and segments are not
  // merged.
  Socket rx(AF_INET), tx(AF_INET);
  auto rx_addr = rx.bind_to("127.0.0.1:0");
  auto tx_state = open_udp_state(tx.fd());
  ASSERT_TRUE(tx_state);
  ASSERT_GT(tx_state->max_segments, 1u) << "segmentation offload unavailable";
  std::vector<std::uint8_t> payload(3000);
  // Stores the segment index in every byte: offsets 0, 1200 and 2400 hold 0, 1 and 2, so the first
  // byte of a datagram identifies it.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i / 1200);
  ASSERT_TRUE(send_udp(tx.fd(), *tx_state, {rx_addr, payload, {}, 1200, {}}));
  // A plain receiver sees each segment as its own datagram.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_readable(rx.fd()));
    std::uint8_t buf[4096];
    ssize_t n = recv(rx.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(buf[0], i);
    sizes.push_back(static_cast<std::size_t>(n));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1200, 1200, 600}));
}

TEST(SorrelUdp, CoalescedReceiveReportsStride) {
  Socket rx(AF_INET), tx(AF_INET);
  auto rx_addr = rx.bind_to("127.0.0.1:0");
  auto rx_state = open_udp_state(rx.fd());
  auto tx_state = open_udp_state(tx.fd());
  ASSERT_TRUE(rx_state && tx_state);
  if (!rx_state->gro) GTEST_SKIP() << "no coalesced receive";
  std::vector<std::uint8_t> payload(2400, 7);
  ASSERT_TRUE(send_udp(tx.fd(), *tx_state, {rx_addr, payload, {}, 1200, {}}));
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  // The kernel may deliver one 2400-byte buffer or two of 1200. The stride is 1200 either way, so
  // only the total is fixed.
  while (total < 2400) {
    auto got = receive(rx.fd(), *rx_state, buf);
    EXPECT_EQ(got.stride, 1200u);
    total += got.length;
  }
  EXPECT_EQ(total, 2400u);
}

TEST(SorrelUdp, RefusedEcnReceiveFallsBack) {
  Socket rx(AF_INET), tx(AF_INET);
  auto rx_addr = rx.bind_to("127.0.0.1:0");
  auto rx_state = open_udp_state(rx.fd());
  // Refuses just IP_RECVTOS and forwards everything else to the real setsockopt, so the rest of
  // the state reflects the system.
  OptionSetter refuse_ecn = [](int fd, int level, int name, int value) {
    if (level == IPPROTO_IP && name == IP_RECVTOS) return ENOPROTOOPT;
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
  };
  auto tx_state = open_udp_state(tx.fd(), refuse_ecn);
  ASSERT_TRUE(tx_state && rx_state);
  EXPECT_FALSE(tx_state->ecn_v4);
  EXPECT_TRUE(tx_state->ecn_v6);
  // Ect0 is requested, but with ecn_v4 false no TOS message is sent, and the receiver reads
  // NotEct. The temporary vector lives until the full expression ends, so the span stays valid
  // during the call.
  ASSERT_TRUE(
      send_udp(tx.fd(), *tx_state, {rx_addr, std::vector<std::uint8_t>(10), Ecn::Ect0, {}, {}}));
  std::vector<std::uint8_t> buf(2048);
  auto got = receive(rx.fd(), *rx_state, buf);
  EXPECT_EQ(got.ecn, Ecn::NotEct);

  // Any other refusal is an error.
  Socket other(AF_INET);
  OptionSetter refuse_pktinfo = [](int, int level, int name, int) {
    return level == IPPROTO_IP && name == IP_PKTINFO ? EPERM : 0;
  };
  auto failed = open_udp_state(other.fd(), refuse_pktinfo);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().what().find("IP_PKTINFO"), std::string::npos);
}

TEST(SorrelUdp, RefusedSegmentationGivesOneSegment) {
  Socket s(AF_INET);
  OptionSetter refuse = [](int, int level, int name, int) {
    return level == IPPROTO_UDP && name == UDP_SEGMENT ? ENOPROTOOPT : 0;
  };
  EXPECT_EQ(probe_udp_gso(s.fd(), refuse), 1u);
}

TEST(SorrelUdp, ControlMessages) {
  // CMSG_FIRSTHDR reinterprets these bytes as a cmsghdr, hence the alignment.
  alignas(cmsghdr) std::array<std::uint8_t, control_buffer_size> buf;
  std::vector<std::uint8_t> c1200(1200), c2400(2400);
  auto v4 = *SocketAddress::parse("192.0.2.1:9");
  auto mapped = *SocketAddress::parse("[::ffff:192.0.2.1]:9");
  auto v6 = *SocketAddress::parse("[2001:db8::1]:9");
  UdpState no_ecn{64, false, false, false};
  UdpState ecn{64, true, true, false};
  // Identifies only the first message. With zero bytes used CMSG_FIRSTHDR yields null, reported as
  // {-1, -1}.
  auto level_of_first = [&](std::size_t used) {
    msghdr m{};
    m.msg_control = buf.data();
    m.msg_controllen = used;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    return c ? std::pair{c->cmsg_level, c->cmsg_type} : std::pair{-1, -1};
  };
  struct Case {
    const char* name;
    UdpState state;
    OutgoingDatagram d;
    std::size_t used;
    std::pair<int, int> first;
  };
  auto src4 = IpAddress::parse("127.0.0.1");
  auto src6 = IpAddress::parse("::1");
  // A v4-mapped destination takes the IPv4 TOS option, and an unset ecn still produces a traffic
  // class message when ECN is enabled. A segment size equal to the contents adds nothing, since
  // there is nothing to split. The last row is the fullest: on 64-bit Linux 40 + 24 + 24 = 88
  // bytes, within the 128-byte buffer, with packet info first.
  const Case cases[] = {
      {"nothing", no_ecn, {v4, c1200, Ecn::Ect0, {}, {}}, 0, {-1, -1}},
      {"ecn v4", ecn, {v4, c1200, Ecn::Ect0, {}, {}}, CMSG_SPACE(4), {IPPROTO_IP, IP_TOS}},
      {"ecn mapped", ecn, {mapped, c1200, Ecn::Ect0, {}, {}}, CMSG_SPACE(4), {IPPROTO_IP, IP_TOS}},
      {"ecn v6", ecn, {v6, c1200, {}, {}, {}}, CMSG_SPACE(4), {IPPROTO_IPV6, IPV6_TCLASS}},
      {"segment equal", no_ecn, {v4, c1200, {}, 1200, {}}, 0, {-1, -1}},
      {"segment smaller",
       no_ecn,
       {v4, c2400, {}, 1200, {}},
       CMSG_SPACE(2),
       {IPPROTO_UDP, UDP_SEGMENT}},
      {"source v4",
       no_ecn,
       {v4, c1200, {}, {}, src4},
       CMSG_SPACE(sizeof(in_pktinfo)),
       {IPPROTO_IP, IP_PKTINFO}},
      {"all v6",
       ecn,
       {v6, c2400, Ecn::Ce, 1200, src6},
       CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(4) + CMSG_SPACE(2),
       {IPPROTO_IPV6, IPV6_PKTINFO}},
  };
  for (const Case& c : cases) {
    auto used = encode_control(c.state, c.d, buf);
    ASSERT_TRUE(used) << c.name;
    EXPECT_EQ(*used, c.used) << c.name;
    EXPECT_EQ(level_of_first(*used), c.first) << c.name;
  }
}

TEST(SorrelUdp, DatagramWithoutPacketInfo) {
  // A socket set up without our options still yields a well-formed slot.
  Socket rx(AF_INET), tx(AF_INET);
  auto rx_addr = rx.bind_to("127.0.0.1:0");
  // The defaults allow a single segment and leave gro off.
  UdpState plain;
  std::vector<std::uint8_t> payload(5, 1);
  ASSERT_TRUE(send_udp(tx.fd(), plain, {rx_addr, payload, {}, {}, {}}));
  std::vector<std::uint8_t> buf(64);
  auto got = receive(rx.fd(), plain, buf);
  EXPECT_EQ(got.length, 5u);
  EXPECT_EQ(got.stride, 5u);
  EXPECT_FALSE(got.destination);
  EXPECT_FALSE(got.interface_index);
  // Empty means no ECN information arrived, which is distinct from a received NotEct.
  EXPECT_FALSE(got.ecn);
  EXPECT_EQ(got.source.ip.to_string(), "127.0.0.1");
}

TEST(SorrelUdp, ErrorsAreReported) {
  UdpState state;
  // An invalid descriptor must come back as a failed result from both opening and sending.
  EXPECT_FALSE(open_udp_state(-1));
  std::vector<std::uint8_t> payload(5);
  EXPECT_FALSE(send_udp(-1, state, {*SocketAddress::parse("127.0.0.1:9"), payload, {}, {}, {}}));
}

}  // namespace
}  // namespace velmora::sorrel
