// The TURN client against Debian's coturn on 127.0.0.1: allocation with long-term
// credentials, data to a peer through a Send indication and then its channel, data back.
#include <gtest/gtest.h>

#include "rtc/ice.hpp"
#include "rtc/tests/peer_harness.hpp"
#include "rtc/turn.hpp"

namespace velmora::rtc {
namespace {

using namespace testing;
using sorrel::SocketAddress;

struct UdpSocket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  SocketAddress address;
  UdpSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a));
  }
  ~UdpSocket() { close(fd); }
  void send(const SocketAddress& to, std::span<const std::uint8_t> d) const {
    sockaddr_storage ss;
    auto len = to.to_sockaddr(ss);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // One datagram within 100 ms.
  std::optional<std::pair<SocketAddress, stun::Bytes>> receive() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) return std::nullopt;
    stun::Bytes b(65536);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return std::pair{SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)), b};
  }
};

TEST(TurnClient, RelaysBothWaysThroughCoturn) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn missing";
  Coturn server;
  ASSERT_TRUE(server.ready());
  UdpSocket client, peer;
  SocketAddress server_addr = *SocketAddress::parse("127.0.0.1:" + std::to_string(server.port()));
  std::optional<SocketAddress> relayed;
  std::vector<stun::Bytes> from_peer;
  std::optional<Error> failure;
  TurnClient turn(
      server_addr, "u", "p",
      {.send = [&](std::span<const std::uint8_t> d) { client.send(server_addr, d); },
       .on_allocated = [&](const SocketAddress& r, const SocketAddress&) { relayed = r; },
       .on_failed = [&](const Error& e) { failure = e; },
       .on_data =
           [&](const SocketAddress& from, std::span<const std::uint8_t> d) {
             EXPECT_EQ(from, peer.address);
             from_peer.emplace_back(d.begin(), d.end());
           }});
  // Drives the client: feeds what the server sends and runs its timers.
  auto pump = [&](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      while (auto d = client.receive())
        turn.handle_datagram(d->second, Clock::now());
      turn.handle_timeout(Clock::now());
    }
    return done();
  };
  turn.start(Clock::now());
  ASSERT_TRUE(pump([&] { return relayed.has_value() || failure.has_value(); }));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(relayed->ip.to_string(), "127.0.0.1");

  // First send: a Send indication, and the channel is bound meanwhile.
  stun::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  turn.send_to(peer.address, hello, Clock::now());
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, *relayed);
  EXPECT_EQ(got->second, hello);
  // The peer answers the relayed address; it comes back as ChannelData once bound.
  for (int i = 0; i < 5; ++i) {
    while (auto d = client.receive())
      turn.handle_datagram(d->second, Clock::now());
  }
  for (int i = 0; i < 3; ++i) {
    stun::Bytes reply(1000 + i, static_cast<std::uint8_t>(i));
    peer.send(*relayed, reply);
    turn.send_to(peer.address, reply, Clock::now());
    auto echoed = peer.receive();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->second, reply);
  }
  ASSERT_TRUE(pump([&] { return from_peer.size() == 3; }));
  EXPECT_EQ(from_peer[2], stun::Bytes(1002, 2));

  // Ten minutes on: the allocation, the permission and the channel are refreshed, and the
  // relay still works both ways.
  auto later = Clock::now() + std::chrono::minutes(10);
  ASSERT_TRUE(turn.next_timeout() && *turn.next_timeout() < later);
  turn.handle_timeout(later);
  for (int i = 0; i < 5; ++i)
    while (auto d = client.receive())
      turn.handle_datagram(d->second, later);
  EXPECT_FALSE(failure);
  EXPECT_GT(*turn.next_timeout(), later);
  peer.send(*relayed, hello);
  ASSERT_TRUE(pump([&] { return from_peer.size() == 4; }));
  turn.send_to(peer.address, hello, later);
  ASSERT_TRUE(peer.receive());

  // Wrong credentials: the allocation fails with an error.
  std::optional<Error> refused;
  UdpSocket other;
  TurnClient bad(server_addr, "u", "wrong",
                 {.send = [&](std::span<const std::uint8_t> d) { other.send(server_addr, d); },
                  .on_allocated = {},
                  .on_failed = [&](const Error& e) { refused = e; },
                  .on_data = {}});
  // coturn does not answer requests whose integrity fails, so the client gives up after its
  // retransmissions; the clock is advanced for them.
  auto t = Clock::now();
  bad.start(t);
  for (int i = 0; i < 40 && !refused; ++i) {
    while (auto d = other.receive())
      bad.handle_datagram(d->second, t);
    t += std::chrono::seconds(1);
    bad.handle_timeout(t);
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(bad.allocated());
  turn.close(Clock::now());
}

TEST(IceAgent, GathersServerReflexiveAndRelayedCandidatesFromCoturn) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn missing";
  Coturn server;
  ASSERT_TRUE(server.ready());
  UdpSocket sock;
  SocketAddress server_addr = *SocketAddress::parse("127.0.0.1:" + std::to_string(server.port()));
  IceConfig config;
  config.local_ufrag = "ufrg";
  config.local_pwd = "passwordpasswordpassword";
  config.stun_servers = {server_addr};
  config.turn_servers = {{server_addr, "u", "p"}};
  std::vector<IceCandidate> gathered;
  bool done = false;
  IceAgent agent(config,
                 {.send = [&](const SocketAddress& to, std::span<const std::uint8_t> d,
                              const std::optional<sorrel::IpAddress>&) { sock.send(to, d); },
                  .on_candidate = [&](const IceCandidate& c) { gathered.push_back(c); },
                  .on_gathering_done = [&] { done = true; },
                  .on_state = {},
                  .on_data = {}});
  // A host address the server does not see: the mapped address differs from it.
  auto host = *sorrel::IpAddress::parse("192.0.2.9");
  agent.gather({host}, sock.address.port, Clock::now());
  for (int i = 0; i < 50 && !done; ++i) {
    while (auto d = sock.receive())
      agent.handle_datagram(d->first, sock.address, d->second, Clock::now());
    agent.handle_timeout(Clock::now());
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(gathered.size(), 3u);
  EXPECT_EQ(gathered[0].type, CandidateType::Host);
  std::map<CandidateType, IceCandidate> by_type;
  for (const auto& c : gathered)
    by_type[c.type] = c;
  ASSERT_TRUE(by_type.contains(CandidateType::ServerReflexive));
  ASSERT_TRUE(by_type.contains(CandidateType::Relayed));
  EXPECT_EQ(by_type[CandidateType::ServerReflexive].address, sock.address);
  EXPECT_EQ(by_type[CandidateType::Relayed].address.ip.to_string(), "127.0.0.1");
  EXPECT_EQ(by_type[CandidateType::Relayed].related, sock.address);
  EXPECT_LT(by_type[CandidateType::Relayed].priority,
            by_type[CandidateType::ServerReflexive].priority);
  agent.close(Clock::now());
}

}  // namespace
}  // namespace velmora::rtc
