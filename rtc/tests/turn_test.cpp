// The TURN client against Debian's coturn on 127.0.0.1: allocation with long-term
// credentials, data to a peer through a Send indication and then its channel, data back.
#include <gtest/gtest.h>

#include <set>

#include "rtc/src/ice.hpp"
#include "rtc/src/turn.hpp"
#include "rtc/tests/peer_harness.hpp"

namespace velmora::rtc {
namespace {

using namespace testing;
using sorrel::SocketAddress;

// A real UDP socket on loopback for the coturn tests. The descriptor is opened by its member
// initialiser, before the constructor body binds it, and is closed with the object.
struct UdpSocket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  SocketAddress address;
  UdpSocket() {
    sockaddr_in a = testing::bind_loopback(fd);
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
    // A timeout and a poll error both end as no datagram, which is what the drain loops stop on.
    if (poll(&p, 1, 100) != 1) return std::nullopt;
    // Larger than a UDP datagram can be, so nothing is cut off.
    stun::Bytes b(65536);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return std::pair{SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)), b};
  }
};

// A TURN server written with the STUN codec, for what coturn cannot be made to do: lose
// requests, forge answers, name odd lifetimes. The client runs on its own clock seam.
struct ScriptedTurn {
  // No socket is opened here: the address only has to match what the client is configured with,
  // since datagrams are passed by function call.
  SocketAddress address = *SocketAddress::parse("127.0.0.1:3478");
  SocketAddress relayed = *SocketAddress::parse("127.0.0.1:49152");
  // Same user, realm and password as the client and the challenge use; a mismatch would make the
  // signed answers fail the client's check.
  stun::Bytes key = stun::long_term_key("u", "realm", "p");
  std::vector<stun::Bytes> sent;  // everything the client sent, in order
  std::size_t seen = 0;           // requests before this index were handled

  // The requests sent since the last call.
  std::vector<stun::Message> take() {
    // Indications and ChannelData are passed over but still count as seen, so the next call starts
    // after them.
    std::vector<stun::Message> out;
    for (; seen < sent.size(); ++seen)
      if (auto m = stun::Message::parse(sent[seen]); m && m->cls == stun::Class::Request)
        out.push_back(*m);
    return out;
  }
  // Looks through the whole history without moving the index, so retransmissions are counted and
  // take() is not disturbed.
  std::vector<stun::Message> requests(stun::Method method) const {
    std::vector<stun::Message> out;
    for (const auto& b : sent)
      if (auto m = stun::Message::parse(b); m && m->method == method) out.push_back(*m);
    return out;
  }
  // Retransmissions repeat the transaction ID, so this counts separate requests: seven sends of
  // one request give one entry.
  std::set<stun::TransactionId> transactions(stun::Method method) const {
    std::set<stun::TransactionId> out;
    for (const auto& m : requests(method))
      out.insert(m.transaction);
    return out;
  }
  // The client pairs an answer with its request by transaction ID, so the one make() set is
  // replaced.
  static stun::Message answer_to(const stun::Message& req, stun::Class cls) {
    auto m = stun::Message::make(req.method, cls);
    m.transaction = req.transaction;
    return m;
  }
  // The signed success for a request, with LIFETIME for allocations and refreshes.
  stun::Bytes success(const stun::Message& req, std::uint32_t lifetime = 600) const {
    auto m = answer_to(req, stun::Class::Success);
    if (req.method == stun::Method::Allocate) {
      m.add_xor_address(stun::kXorRelayedAddress, relayed);
      m.add_xor_address(stun::kXorMappedAddress, *SocketAddress::parse("127.0.0.1:40000"));
    }
    if (req.method == stun::Method::Allocate || req.method == stun::Method::Refresh)
      m.add_u32(stun::kLifetime, lifetime);
    return m.encode(key);
  }
  // Left unsigned, because the client cannot derive the long-term key until it learns the realm
  // from this answer.
  stun::Bytes challenge(const stun::Message& req) const {
    auto m = answer_to(req, stun::Class::Error);
    m.add_error(401, "Unauthorized");
    m.add_string(stun::kRealm, "realm");
    m.add_string(stun::kNonce, "nonce");
    return m.encode();
  }
  // Data from a peer as the relay hands it over outside a channel. Indications carry no signature,
  // hence the empty key.
  stun::Bytes data_indication(const SocketAddress& peer, std::span<const std::uint8_t> d) const {
    auto m = stun::Message::make(stun::Method::Data, stun::Class::Indication);
    m.add_xor_address(stun::kXorPeerAddress, peer);
    m.add(stun::kData, stun::Bytes(d.begin(), d.end()));
    return m.encode({}, false);
  }
  // Answers every new request except those of `lost`; `deliver` hands a datagram to the client.
  template <class Deliver>
  void serve(Deliver deliver, std::optional<stun::Method> lost = std::nullopt,
             std::uint32_t lifetime = 600) {
    // The list is fixed before the first answer goes out. Requests the client sends in reaction
    // wait for the next call, which is why an allocation takes two: challenge, then success.
    for (const auto& req : take()) {
      // An empty optional equals no method, so nothing is skipped by default. A skipped request
      // has already been taken and is not answered later; only a retransmission of it can be.
      if (req.method == lost) continue;
      if (!req.has(stun::kUsername))
        deliver(challenge(req));
      else
        deliver(success(req, lifetime));
    }
  }
};

// Ties the client to the scripted server. Member order matters: server, now, relayed and failure
// are set up before turn, which reads the address and whose callbacks write to them. The callbacks
// hold this, so the object must not be copied or moved.
struct ScriptedClient {
  ScriptedTurn server;
  TimePoint now = SteadyClock::now();
  std::optional<SocketAddress> relayed;
  std::optional<Error> failure;
  TurnClient turn{
      server.address,
      "u",
      "p",
      {.send =
           [this](std::span<const std::uint8_t> d) {
             // Only recorded, never answered within the call, so the client is not re-entered from
             // its own send.
             server.sent.emplace_back(d.begin(), d.end());
           },
       .on_allocated = [this](const SocketAddress& r, const SocketAddress&) { relayed = r; },
       .on_failed = [this](const Error& e) { failure = e; },
       .on_data = {}}};

  auto deliver() {
    return [this](const stun::Bytes& d) { turn.handle_datagram(d, now); };
  }
  void allocate(std::uint32_t lifetime = 600) {
    turn.start(now);
    server.serve(deliver(), std::nullopt, lifetime);  // the challenge
    server.serve(deliver(), std::nullopt, lifetime);  // the allocation
  }
  // Runs the timers for `d`; the server answers at once, except requests of `lost`.
  void advance(Duration d, std::optional<stun::Method> lost = std::nullopt) {
    // Jumps from timer to timer rather than in fixed steps. Each round answers first, as an answer
    // can cancel or move the next timer; a timer later than the target ends the loop, and the
    // clock is then set to the target. With timers due at 250 ms and 750 ms, an advance of 300 ms
    // runs the first and stops at 300.
    auto until = now + d;
    for (int guard = 0; guard < 100000; ++guard) {
      server.serve(deliver(), lost);
      auto t = turn.next_timeout();
      if (!t || *t > until) break;
      // An overdue timer must not turn the clock back.
      now = std::max(now, *t);
      turn.handle_timeout(now);
    }
    now = until;
  }
};

// Requests whose answers never come must be retransmitted, then started afresh later, without
// ending the allocation.
TEST(TurnClient, LostPermissionAndChannelRequestsAreTriedAgain) {
  using namespace std::chrono_literals;
  ScriptedClient c;
  c.allocate();
  ASSERT_TRUE(c.relayed);
  auto peer_ip = *sorrel::IpAddress::parse("192.0.2.1");
  c.turn.permit(peer_ip, c.now);
  c.advance(20s, stun::Method::CreatePermission);  // every send of the request is lost
  EXPECT_EQ(c.server.requests(stun::Method::CreatePermission).size(), 7u);
  c.turn.permit(peer_ip, c.now);  // known: nothing new at once
  EXPECT_EQ(c.server.transactions(stun::Method::CreatePermission).size(), 1u);
  c.advance(40s, stun::Method::CreatePermission);
  EXPECT_EQ(c.server.transactions(stun::Method::CreatePermission).size(), 2u);
  c.advance(1s);
  EXPECT_FALSE(c.failure);

  // A bound channel whose refresh is lost: data falls back to Send indications, and the
  // binding is tried again.
  SocketAddress peer{peer_ip, 7000};
  stun::Bytes hello = {'h', 'i'};
  // The first send goes out before a channel exists and makes the client ask for one; the answer
  // served next switches the following send to ChannelData.
  c.turn.send_to(peer, hello, c.now);
  c.server.serve(c.deliver());
  c.turn.send_to(peer, hello, c.now);
  EXPECT_EQ(c.server.sent.back()[0], 0x40);          // ChannelData
  c.advance(9min + 20s, stun::Method::ChannelBind);  // the channel's refresh is lost
  auto binds = c.server.transactions(stun::Method::ChannelBind).size();
  c.turn.send_to(peer, hello, c.now);
  EXPECT_EQ(stun::Message::parse(c.server.sent.back())->method, stun::Method::Send);
  c.advance(40s);
  // One new transaction, answered this time, must be enough to bring the channel back.
  EXPECT_EQ(c.server.transactions(stun::Method::ChannelBind).size(), binds + 1);
  c.turn.send_to(peer, hello, c.now);
  EXPECT_EQ(c.server.sent.back()[0], 0x40);
  EXPECT_FALSE(c.failure);
}

// An answer counts only if signed with the right key; others must neither complete nor fail the
// request.
TEST(TurnClient, ForgedAndUnsignedAnswersLeaveTheRequestWaiting) {
  using namespace std::chrono_literals;
  ScriptedClient c;
  c.allocate();
  c.turn.permit(*sorrel::IpAddress::parse("192.0.2.1"), c.now);
  // Taking the request out keeps the scripted server from answering it before the forged answers
  // are tried.
  auto req = c.server.take().at(0);
  auto forged = ScriptedTurn::answer_to(req, stun::Class::Success);
  c.turn.handle_datagram(forged.encode(stun::Bytes{'x'}), c.now);
  auto refused = ScriptedTurn::answer_to(req, stun::Class::Error);
  refused.add_error(403, "Forbidden");
  c.turn.handle_datagram(refused.encode(), c.now);
  // Long enough for one retransmission. advance() serves after each timer, so that copy gets a
  // signed success here already.
  c.advance(300ms);
  EXPECT_EQ(c.server.requests(stun::Method::CreatePermission).size(), 2u);  // retransmitted
  // A further signed answer to the same transaction; the count must then stay at two.
  c.turn.handle_datagram(c.server.success(req), c.now);
  c.advance(10s);
  EXPECT_EQ(c.server.requests(stun::Method::CreatePermission).size(), 2u);
  EXPECT_FALSE(c.failure);
}

// A refresh time derived from lifetime 0 is due at once, which could make a client send without
// end.
TEST(TurnClient, ZeroLifetimeNeitherSpinsNorLingers) {
  using namespace std::chrono_literals;
  ScriptedClient c;
  c.allocate(0);
  ASSERT_TRUE(c.relayed);
  // The clock stands still, so a client that rescheduled without delay would send a Refresh on
  // every pass.
  for (int i = 0; i < 1000; ++i) {
    c.turn.handle_timeout(c.now);
    c.server.serve(c.deliver(), std::nullopt, 0);
  }
  EXPECT_LE(c.server.transactions(stun::Method::Refresh).size(), 1u);
  c.advance(6s, stun::Method::Refresh);
  // The list must not be empty here: back() needs at least one Refresh sent by now.
  c.turn.handle_datagram(c.server.success(c.server.requests(stun::Method::Refresh).back(), 0),
                         c.now);
  EXPECT_TRUE(c.failure);  // a refresh answered with lifetime 0 ends the allocation
  EXPECT_LE(c.server.transactions(stun::Method::Refresh).size(), 2u);
}

TEST(TurnClient, PermissionRequestsArePaced) {
  ScriptedClient c;
  c.allocate();
  for (int i = 0; i < 50; ++i)
    c.turn.permit(*sorrel::IpAddress::parse("192.0.2." + std::to_string(i + 1)), c.now);
  auto first = c.server.take();
  EXPECT_LE(first.size(), 8u);
  for (const auto& r : first)
    c.turn.handle_datagram(c.server.success(r), c.now);
  // With eight at a time, the 42 left after the first batch need six rounds. The clock is not
  // moved, so answers alone must release the next requests.
  for (int round = 0; round < 20; ++round)
    c.server.serve(c.deliver());
  EXPECT_EQ(c.server.transactions(stun::Method::CreatePermission).size(), 50u);
}

// The relayed path: a check that came through the relay proves that path only.
TEST(IceAgent, DataFromAnAddressProvenOverTheRelayOnlyComesThroughIt) {
  ScriptedTurn server;
  TimePoint now = SteadyClock::now();
  auto local = *SocketAddress::parse("127.0.0.1:5000");
  IceConfig config;
  config.local_ufrag = "LOCAL";
  config.local_pwd = "localpassword0123456789";
  config.turn_servers = {{server.address, "u", "p"}};
  std::vector<stun::Bytes> data;
  std::vector<IceCandidate> gathered;
  IceAgent agent(
      config,
      {.send =
           [&](const SocketAddress& to, std::span<const std::uint8_t> d,
               const std::optional<sorrel::IpAddress>&) {
             if (to == server.address) server.sent.emplace_back(d.begin(), d.end());
           },
       .on_candidate = [&](const IceCandidate& c) { gathered.push_back(c); },
       .on_gathering_done = {},
       .on_state = {},
       .on_data = [&](std::span<const std::uint8_t> d) { data.emplace_back(d.begin(), d.end()); }});
  auto deliver = [&](const stun::Bytes& d) {
    agent.handle_datagram(server.address, local, d, now);
  };
  agent.gather({local.ip}, local.port, now);
  agent.set_remote_credentials("REMOTE", "remotepassword0123456789");
  // The 401 challenge first, then the allocation.
  server.serve(deliver);
  server.serve(deliver);
  ASSERT_EQ(gathered.size(), 2u);
  ASSERT_EQ(gathered[1].type, CandidateType::Relayed);

  auto peer = *SocketAddress::parse("198.51.100.7:4000");
  auto check = stun::Message::make(stun::Method::Binding, stun::Class::Request);
  // The receiver's ufrag comes first, then the sender's, and the check is signed with the
  // receiver's password.
  check.add_string(stun::kUsername, "LOCAL:REMOTE");
  check.add_u32(stun::kPriority, 1);
  check.add_u64(stun::kIceControlling, 1);
  std::string_view pwd = config.local_pwd;
  deliver(server.data_indication(peer, check.encode(stun::Bytes(pwd.begin(), pwd.end()))));
  // The peer was never signalled; the check itself makes it a remote candidate.
  ASSERT_EQ(agent.remote_candidates().size(), 1u);

  // Looks like the start of a DTLS handshake record: type 22, version bytes 254, 253.
  std::uint8_t dtls[] = {22, 254, 253};
  agent.handle_datagram(peer, local, dtls, now);  // straight to the socket: not proven
  EXPECT_TRUE(data.empty());
  // The same bytes from the same peer, now by the proven path.
  deliver(server.data_indication(peer, dtls));
  EXPECT_EQ(data.size(), 1u);
}

TEST(TurnClient, RelaysBothWaysThroughCoturn) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn missing";
  Coturn server;
  ASSERT_TRUE(server.ready());
  UdpSocket client, peer;
  SocketAddress server_addr = *SocketAddress::parse(server.address());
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
    // receive() waits up to 100 ms, so an idle round takes that long and the limit is about 10 s.
    for (int i = 0; i < 100 && !done(); ++i) {
      while (auto d = client.receive())
        turn.handle_datagram(d->second, SteadyClock::now());
      turn.handle_timeout(SteadyClock::now());
    }
    return done();
  };
  turn.start(SteadyClock::now());
  ASSERT_TRUE(pump([&] { return relayed.has_value() || failure.has_value(); }));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(relayed->ip.to_string(), "127.0.0.1");

  // First send: a Send indication, and the channel is bound meanwhile.
  stun::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  turn.send_to(peer.address, hello, SteadyClock::now());
  auto got = peer.receive();
  ASSERT_TRUE(got);
  // The peer must see the relayed address as the source, not the client's own socket.
  EXPECT_EQ(got->first, *relayed);
  EXPECT_EQ(got->second, hello);
  // The peer answers the relayed address; it comes back as ChannelData once bound.
  for (int i = 0; i < 5; ++i) {
    // Each pass ends after 100 ms without a datagram, which gives the permission and channel
    // answers time to come in.
    while (auto d = client.receive())
      turn.handle_datagram(d->second, SteadyClock::now());
  }
  for (int i = 0; i < 3; ++i) {
    // Sizes 1000, 1001, 1002 filled with 0, 1, 2, so a lost or swapped datagram would show.
    stun::Bytes reply(1000 + i, static_cast<std::uint8_t>(i));
    peer.send(*relayed, reply);
    turn.send_to(peer.address, reply, SteadyClock::now());
    auto echoed = peer.receive();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->second, reply);
  }
  ASSERT_TRUE(pump([&] { return from_peer.size() == 3; }));
  EXPECT_EQ(from_peer[2], stun::Bytes(1002, 2));

  // Ten minutes on: the allocation, the permission and the channel are refreshed, and the
  // relay still works both ways.
  auto later = SteadyClock::now() + std::chrono::minutes(10);
  ASSERT_TRUE(turn.next_timeout() && *turn.next_timeout() < later);
  // The client's clock jumps ahead while coturn's does not, so the server still holds the
  // allocation when the refreshes reach it.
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
  auto t = SteadyClock::now();
  bad.start(t);
  // The client's time moves 1 s a round, up to 40 s, while a quiet round costs 100 ms of real
  // time.
  for (int i = 0; i < 40 && !refused; ++i) {
    while (auto d = other.receive())
      bad.handle_datagram(d->second, t);
    t += std::chrono::seconds(1);
    bad.handle_timeout(t);
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(bad.allocated());
  turn.close(SteadyClock::now());
}

TEST(IceAgent, GathersServerReflexiveAndRelayedCandidatesFromCoturn) {
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn missing";
  Coturn server;
  ASSERT_TRUE(server.ready());
  UdpSocket sock;
  SocketAddress server_addr = *SocketAddress::parse(server.address());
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
  agent.gather({host}, sock.address.port, SteadyClock::now());
  for (int i = 0; i < 50 && !done; ++i) {
    while (auto d = sock.receive())
      agent.handle_datagram(d->first, sock.address, d->second, SteadyClock::now());
    agent.handle_timeout(SteadyClock::now());
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(gathered.size(), 3u);
  EXPECT_EQ(gathered[0].type, CandidateType::Host);
  // The host candidate is expected first; the other two are looked up by type, so their order does
  // not matter.
  std::map<CandidateType, IceCandidate> by_type;
  for (const auto& c : gathered)
    by_type[c.type] = c;
  ASSERT_TRUE(by_type.contains(CandidateType::ServerReflexive));
  ASSERT_TRUE(by_type.contains(CandidateType::Relayed));
  // On loopback nothing translates addresses, so the server sees the socket's own.
  EXPECT_EQ(by_type[CandidateType::ServerReflexive].address, sock.address);
  EXPECT_EQ(by_type[CandidateType::Relayed].address.ip.to_string(), "127.0.0.1");
  // A relayed candidate names the mapped address as its related address.
  EXPECT_EQ(by_type[CandidateType::Relayed].related, sock.address);
  EXPECT_LT(by_type[CandidateType::Relayed].priority,
            by_type[CandidateType::ServerReflexive].priority);
  agent.close(SteadyClock::now());
}

}  // namespace
}  // namespace velmora::rtc
