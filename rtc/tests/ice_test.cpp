/*
 * Runs the ICE agent against a scripted controlling peer, without sockets or real waiting. Harness
 * feeds datagrams straight into the agent and its callbacks record what the agent sends, reports
 * and delivers, so a test alternates between injecting a message, moving the clock and inspecting
 * the queues. Time is a plain variable that advance moves from one agent deadline to the next.
 * Smaller tests cover the candidate text format and the sorting of packets by first byte.
 */
#include <gtest/gtest.h>

#include <deque>

#include "rtc/src/demux.hpp"
#include "rtc/src/ice.hpp"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;
using sorrel::SocketAddress;
using stun::Bytes;

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}

// A datagram the agent asked to send, with the source address it requested, so a test can tell
// whether a reply leaves from the address the request came to.
struct Sent {
  SocketAddress to;
  Bytes bytes;
  std::optional<sorrel::IpAddress> source;
};

// These credentials must match the ones check() uses: its user name starts with LOCAL and its
// default password is this one.
IceConfig config() {
  IceConfig c;
  c.local_ufrag = "LOCAL";
  c.local_pwd = "localpassword0123456789";
  return c;
}

// The controlling side of the checks, written directly with the STUN codec.
struct Harness {
  // The test clock. It starts at the real time but then moves only through advance, so the
  // timeouts run instantly and repeatably.
  TimePoint now = SteadyClock::now();
  std::deque<Sent> out;
  std::vector<IceState> states;
  std::vector<Bytes> data;
  std::vector<IceCandidate> candidates;
  // Declared after the containers its callbacks write to, so they are constructed before the agent
  // and destroyed after it. The local address comes later still, but is ready when the constructor
  // body uses it.
  IceAgent agent;
  SocketAddress local = addr("127.0.0.1:5000");

  Harness()
      : agent(config(), {.send =
                             [this](const SocketAddress& to, std::span<const std::uint8_t> b,
                                    const std::optional<sorrel::IpAddress>& src) {
                               // The bytes are copied because tests read them long after the
                               // callback has returned.
                               out.push_back({to, Bytes(b.begin(), b.end()), src});
                             },
                         .on_candidate = [this](const IceCandidate& c) { candidates.push_back(c); },
                         .on_gathering_done = {},
                         .on_state = [this](IceState s) { states.push_back(s); },
                         .on_data =
                             [this](std::span<const std::uint8_t> d) {
                               data.emplace_back(d.begin(), d.end());
                             }}) {
    // Every test starts with one host candidate gathered and the remote credentials known, so the
    // agent can both verify incoming checks and sign its own.
    agent.gather({local.ip}, local.port, now);
    agent.set_remote_credentials("REMOTE", "remotepassword0123456789");
  }

  // Builds the peer's connectivity check. A check is signed with the receiver's password and names
  // the receiver's fragment first, hence the agent's local values here. Passing another password
  // gives a well-formed request whose integrity check fails.
  Bytes check(bool use_candidate, std::string_view pwd = "localpassword0123456789") {
    auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
    m.add_string(stun::kUsername, "LOCAL:REMOTE");
    m.add_u32(stun::kPriority, 1853824767);
    m.add_u64(stun::kIceControlling, 42);
    // The attribute has no value; its presence alone nominates the pair.
    if (use_candidate) m.add(stun::kUseCandidate, {});
    return m.encode(Bytes(pwd.begin(), pwd.end()));
  }

  // Answers the agent's checks sent to `peer`; returns how many were answered.
  int answer(const SocketAddress& peer) {
    int n = 0;
    for (auto it = out.begin(); it != out.end();) {
      auto m = stun::Message::parse(it->bytes);
      if (it->to == peer && m && m->cls == stun::Class::Request) {
        // The mirror image of check(): the agent's own requests are signed with the remote
        // password and name REMOTE first.
        EXPECT_TRUE(stun::check_integrity(
            it->bytes, Bytes{'r', 'e', 'm', 'o', 't', 'e', 'p', 'a', 's', 's', 'w', 'o',
                             'r', 'd', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
        EXPECT_EQ(m->string(stun::kUsername), "REMOTE:LOCAL");
        EXPECT_TRUE(m->has(stun::kIceControlled));
        auto ok = stun::Message::make(stun::Method::Binding, stun::Class::Success);
        // A STUN response is matched to its request by transaction ID, so the ID has to be copied
        // from the request.
        ok.transaction = m->transaction;
        // Reporting the agent's own address describes a path without address translation.
        ok.add_xor_address(stun::kXorMappedAddress, local);
        std::string_view pwd = "remotepassword0123456789";
        agent.handle_datagram(peer, local, ok.encode(Bytes(pwd.begin(), pwd.end())), now);
        ++n;
        it = out.erase(it);
      } else {
        ++it;
      }
    }
    return n;
  }

  // Steps through the agent's deadlines one by one instead of jumping to the end, so each timer
  // fires at its own time and may set further timers that still fall within the span.
  void advance(Duration d) {
    auto end = now + d;
    while (true) {
      auto t = agent.next_timeout();
      if (!t || *t > end) break;
      // A deadline may already have passed; the maximum keeps the clock from running backwards.
      now = std::max(now, *t);
      agent.handle_timeout(now);
    }
    // Time left after the last deadline still counts, so successive calls add up exactly.
    now = end;
  }
};

TEST(IceCandidate, ParsesAndPrints) {
  auto c = IceCandidate::parse(
      "candidate:842163049 1 udp 1677729535 192.0.2.7 3478 typ srflx raddr 10.0.0.1 rport 5000 "
      "generation 0 ufrag abcd network-cost 999");
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->type, CandidateType::ServerReflexive);
  EXPECT_EQ(c->address.to_string(), "192.0.2.7:3478");
  EXPECT_EQ(c->related->to_string(), "10.0.0.1:5000");
  // The trailing generation, ufrag and network-cost pairs are accepted when parsing but not
  // printed again.
  EXPECT_EQ(c->to_sdp(),
            "candidate:842163049 1 udp 1677729535 192.0.2.7 3478 typ srflx raddr 10.0.0.1 rport "
            "5000");
  // Both the SDP attribute prefix and an upper-case transport name must be accepted.
  EXPECT_TRUE(IceCandidate::parse("a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host"));
  // In turn: a host name in place of an IP address, TCP transport, a port that is no number, a
  // line cut short, and an unknown type.
  for (const char* bad : {"candidate:1 1 udp 1 1f2e.local 9 typ host",
                          "candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active",
                          "candidate:1 1 udp 1 127.0.0.1 x typ host", "candidate:1 1 udp",
                          "candidate:1 1 udp 1 127.0.0.1 9 typ weird"})
    EXPECT_FALSE(IceCandidate::parse(bad)) << bad;
}

TEST(Demux, ClassifiesByFirstByte) {
  // Values such as 63 and 64, or 128 and 191, sit on the edges of their ranges, where an
  // off-by-one would show. 10 and 200 belong to no range.
  const std::pair<std::uint8_t, PacketKind> cases[] = {
      {0, PacketKind::Stun},  {1, PacketKind::Stun},         {22, PacketKind::Dtls},
      {63, PacketKind::Dtls}, {64, PacketKind::TurnChannel}, {128, PacketKind::Rtp},
      {191, PacketKind::Rtp}, {10, PacketKind::Unknown},     {200, PacketKind::Unknown}};
  for (auto [b, kind] : cases) {
    std::uint8_t d[] = {b, 0};
    EXPECT_EQ(classify_packet(d), kind) << int(b);
  }
  EXPECT_EQ(classify_packet({}), PacketKind::Unknown);
}

TEST(IceAgent, PeerReflexiveNominationConsentAndExpiry) {
  Harness h;
  ASSERT_EQ(h.candidates.size(), 1u);
  EXPECT_EQ(h.candidates[0].type, CandidateType::Host);
  auto peer = addr("127.0.0.1:6000");  // never signalled: an mDNS-hidden peer

  // The check comes from an unknown address and nominates at once. The agent has to answer it,
  // learn the address as a candidate, and remember the nomination until its own check succeeds.
  h.agent.handle_datagram(peer, h.local, h.check(true), h.now);
  ASSERT_FALSE(h.out.empty());
  auto reply = stun::Message::parse(h.out.front().bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cls, stun::Class::Success);
  EXPECT_EQ(reply->xor_address(stun::kXorMappedAddress), peer);
  EXPECT_EQ(h.out.front().source, h.local.ip);
  // Removes the reply, leaving the queue to the agent's own checks.
  h.out.pop_front();
  EXPECT_EQ(h.agent.remote_candidates().at(0).type, CandidateType::PeerReflexive);

  // Data before the path is valid on our side is still accepted: the peer proved it.
  std::uint8_t dtls[] = {22, 254, 253};
  h.advance(50ms);  // the triggered check goes out
  EXPECT_EQ(h.answer(peer), 1);
  EXPECT_EQ(h.agent.state(), IceState::Connected);
  ASSERT_TRUE(h.agent.selected_pair());
  EXPECT_EQ(h.agent.selected_pair()->second.address, peer);
  // The same bytes come from the selected peer and from a stranger's port; just the first may
  // reach on_data, hence a count of 1.
  h.agent.handle_datagram(peer, h.local, dtls, h.now);
  h.agent.handle_datagram(addr("127.0.0.1:7000"), h.local, dtls, h.now);
  EXPECT_EQ(h.data.size(), 1u);
  ASSERT_TRUE(h.agent.send(dtls, h.now));
  EXPECT_EQ(h.out.back().to, peer);

  // Consent: answered checks keep the connection, unanswered ones end it.
  for (int i = 0; i < 6; ++i) {
    // Six rounds make 12 s, longer than the 9 s of silence that disconnects below, so it is the
    // answers that keep the state at Connected.
    h.advance(2s);
    h.answer(peer);
  }
  EXPECT_EQ(h.agent.state(), IceState::Connected);
  h.advance(9s);
  EXPECT_EQ(h.agent.state(), IceState::Disconnected);
  // The checks sent during the silence are still queued. Answering them late must bring the
  // connection back, as Disconnected is not final.
  h.answer(peer);
  EXPECT_EQ(h.agent.state(), IceState::Connected);
  h.out.clear();
  // Consent lasts 30 s under RFC 7675, so 31 s without an answer passes through Disconnected and
  // ends in Failed.
  h.advance(31s);
  EXPECT_EQ(h.agent.state(), IceState::Failed);
  // Comparing the whole history also catches repeated or extra transitions that the single state
  // checks would miss.
  EXPECT_EQ(h.states,
            (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Disconnected,
                                   IceState::Connected, IceState::Disconnected, IceState::Failed}));
}

TEST(IceAgent, RejectsUnauthenticatedChecksAndTimesOut) {
  Harness h;
  auto peer = addr("127.0.0.1:6000");
  h.agent.handle_datagram(peer, h.local, h.check(true, "wrong password"), h.now);
  ASSERT_EQ(h.out.size(), 1u);
  auto reply = stun::Message::parse(h.out.front().bytes);
  // A wrong password earns an error reply, but the sender's address must not become a candidate.
  EXPECT_EQ(reply->error_code(), 401);
  EXPECT_TRUE(h.agent.remote_candidates().empty());
  h.out.clear();

  // A peer that is controlled as well is told of the role conflict.
  auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
  m.add_string(stun::kUsername, "LOCAL:REMOTE");
  m.add_u32(stun::kPriority, 1);
  // The agent is in the controlled role too. The message is correctly signed, so the role is the
  // one thing left to refuse, with 487 and not 401.
  m.add_u64(stun::kIceControlled, 42);
  std::string_view pwd = "localpassword0123456789";
  h.agent.handle_datagram(peer, h.local, m.encode(Bytes(pwd.begin(), pwd.end())), h.now);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(stun::Message::parse(h.out.front().bytes)->error_code(), 487);
  EXPECT_TRUE(h.agent.remote_candidates().empty());
  h.out.clear();

  // A signalled candidate that never answers: the checks fail and then the agent.
  ASSERT_TRUE(h.agent.add_remote_candidate(
      *IceCandidate::parse("candidate:1 1 udp 2130706431 127.0.0.1 6001 typ host"), h.now));
  h.advance(10s);
  int sent = 0;
  for (const auto& s : h.out)
    sent += s.to == addr("127.0.0.1:6001");
  // Counts every transmission to the candidate, retries included. Running out of retries doesn't
  // fail the agent at once: it is still Checking after 10 s and has failed by 35 s.
  EXPECT_EQ(sent, 7);
  EXPECT_EQ(h.agent.state(), IceState::Checking);
  h.advance(25s);
  EXPECT_EQ(h.agent.state(), IceState::Failed);
}

TEST(IceAgent, SignalledCandidateNominatedAfterSuccess) {
  Harness h;
  auto peer = addr("127.0.0.1:6002");
  ASSERT_TRUE(h.agent.add_remote_candidate(
      *IceCandidate::parse("candidate:1 1 udp 2130706431 127.0.0.1 6002 typ host"), h.now));
  // Long enough for the first check to the new candidate to go out.
  h.advance(30ms);
  EXPECT_EQ(h.answer(peer), 1);
  EXPECT_EQ(h.agent.state(), IceState::Checking);  // the controlling side has not nominated
  // Here the pair has already succeeded when the nomination arrives, the reverse of the
  // peer-reflexive test, so the state changes without another check.
  h.agent.handle_datagram(peer, h.local, h.check(true), h.now);
  EXPECT_EQ(h.agent.state(), IceState::Connected);
  // The peer's check came from the signalled address, so it must match that candidate and not add
  // a second one.
  EXPECT_EQ(h.agent.remote_candidates().size(), 1u);
}

TEST(IceAgent, RemoteCandidatesAreBounded) {
  Harness h;
  int accepted = 0;
  for (int i = 0; i < 150; ++i)
    accepted += h.agent
                    .add_remote_candidate(
                        *IceCandidate::parse(fmt::format(
                            "candidate:1 1 udp 1 10.0.{}.{} 9 typ host", i / 200, i % 200 + 1)),
                        h.now)
                    .has_value();
  EXPECT_EQ(accepted, 100);
  // Authenticated checks from yet more addresses are answered but add no candidate.
  for (int i = 0; i < 50; ++i)
    h.agent.handle_datagram(addr(fmt::format("127.0.0.1:{}", 20000 + i).c_str()), h.local,
                            h.check(false), h.now);
  // The limit holds for addresses learned from checks as well as for signalled ones.
  EXPECT_EQ(h.agent.remote_candidates().size(), 100u);
}

TEST(IceAgent, StrayAnswersLeaveTheCheckRunning) {
  Harness h;
  auto peer = addr("127.0.0.1:6002");
  ASSERT_TRUE(h.agent.add_remote_candidate(
      *IceCandidate::parse("candidate:1 1 udp 2130706431 127.0.0.1 6002 typ host"), h.now));
  h.advance(30ms);
  ASSERT_EQ(h.out.size(), 1u);
  // Kept as a copy, since the queue is cleared before the transaction ID is compared.
  auto request = *stun::Message::parse(h.out.front().bytes);
  std::string_view pwd = "remotepassword0123456789";
  Bytes key(pwd.begin(), pwd.end());
  // Each reply carries the right transaction ID, so it can be refused only for its source address
  // or its signature. Signing is left to the caller, because that is what varies.
  auto answer = [&](stun::Class cls) {
    auto m = stun::Message::make(stun::Method::Binding, cls);
    m.transaction = request.transaction;
    if (cls == stun::Class::Error) m.add_error(400, "Bad Request");
    return m;
  };
  h.agent.handle_datagram(addr("127.0.0.1:6999"), h.local, answer(stun::Class::Success).encode(key),
                          h.now);  // wrong address
  h.agent.handle_datagram(peer, h.local, answer(stun::Class::Success).encode(Bytes{'x'}),
                          h.now);  // wrong integrity
  h.agent.handle_datagram(peer, h.local, answer(stun::Class::Error).encode(), h.now);  // unsigned
  h.out.clear();
  h.advance(250ms);
  ASSERT_FALSE(h.out.empty());
  auto again = stun::Message::parse(h.out.front().bytes);
  ASSERT_TRUE(again);
  // An unchanged transaction ID shows a retransmission of the same check: none of the three
  // replies completed or cancelled it.
  EXPECT_EQ(again->transaction, request.transaction);
  EXPECT_EQ(h.answer(peer), 1);
  h.agent.handle_datagram(peer, h.local, h.check(true), h.now);
  EXPECT_EQ(h.agent.state(), IceState::Connected);
}

TEST(IceAgent, ChecksNameBothUsernameFragmentsAndErrorRepliesAreFew) {
  Harness h;
  auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
  // The password is right and only the second half of the name is wrong, so the 401 shows that
  // both halves are compared.
  m.add_string(stun::kUsername, "LOCAL:SOMEONE");
  m.add_u32(stun::kPriority, 1);
  m.add_u64(stun::kIceControlling, 42);
  std::string_view pwd = "localpassword0123456789";
  h.agent.handle_datagram(addr("127.0.0.1:6000"), h.local, m.encode(Bytes(pwd.begin(), pwd.end())),
                          h.now);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(stun::Message::parse(h.out.front().bytes)->error_code(), 401);
  EXPECT_TRUE(h.agent.remote_candidates().empty());
  h.out.clear();
  // A hundred bad checks arrive at one instant, each from a different port, so a limit kept per
  // source address and port would not hold the replies to 10.
  for (int i = 0; i < 100; ++i)
    h.agent.handle_datagram(addr(fmt::format("127.0.0.1:{}", 30000 + i).c_str()), h.local,
                            h.check(false, "wrong"), h.now);
  EXPECT_LE(h.out.size(), 10u);
  // An error reply may not be larger than the request that caused it.
  for (const auto& o : h.out)
    EXPECT_LE(o.bytes.size(), h.check(false, "wrong").size());
  h.out.clear();
  // One second later there must be room for an error reply again; the limit slows replies and
  // doesn't end them.
  h.advance(1s);
  h.agent.handle_datagram(addr("127.0.0.1:6001"), h.local, h.check(false, "wrong"), h.now);
  EXPECT_EQ(h.out.size(), 1u);
}

}  // namespace
}  // namespace velmora::rtc
