/*
 * Runs a DTLS client and server against each other in memory and checks the handshake, the
 * exported SRTP keys, certificate fingerprints, retransmission and closing. The transports write
 * datagrams to their peer's outbox through callbacks, and Pair::pump carries them across until
 * both outboxes are empty. Tests start only the client; the server acts on what it receives. Lost
 * datagrams are not made up for by pumping, since that takes a call to handle_timeout.
 */
#include "rtc/src/dtls.hpp"

#include <deque>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One endpoint of an in-memory datagram link.
struct Peer {
  std::unique_ptr<DtlsTransport> dtls;
  std::deque<Bytes> outbox;
  std::vector<Bytes> received;
  bool connected = false;
  bool closed = false;
  std::optional<std::string> failure;
};

// The callbacks refer to the Peer, so it must not move while its transport is in use. Data is
// copied because the spans do not own it.
DtlsTransport::Callbacks callbacks(Peer& p) {
  return {
      .send = [&p](std::span<const std::uint8_t> d) { p.outbox.emplace_back(d.begin(), d.end()); },
      .on_connected = [&p] { p.connected = true; },
      .on_failed = [&p](const Error& e) { p.failure = e.what(); },
      .on_data =
          [&p](std::span<const std::uint8_t> d) { p.received.emplace_back(d.begin(), d.end()); },
      .on_closed = [&p] { p.closed = true; },
  };
}

struct Pair {
  std::shared_ptr<const DtlsCertificate> client_cert, server_cert;
  Peer client, server;
  std::size_t dropped = 0;
  // How many of the client's first datagrams pump() throws away; dropped counts them up to this
  // number.
  std::size_t drop_first_from_client = 0;

  // `expect` lists what the client takes the server's certificate to be.
  using Expect = std::function<std::vector<Fingerprint>(const DtlsCertificate& server,
                                                        const DtlsCertificate& other)>;
  explicit Pair(DtlsOptions options = {}, bool wrong_fingerprint = false,
                DtlsOptions server_options = {}, Expect expect = {}) {
    client_cert = *DtlsCertificate::generate();
    server_cert = *DtlsCertificate::generate();
    auto other = *DtlsCertificate::generate();
    // The client expects the server's real fingerprint, or that of an unrelated certificate to
    // force a mismatch. A given expect function replaces this list. The server is always given the
    // client's real fingerprint.
    std::vector<Fingerprint> expect_server = {wrong_fingerprint ? other->fingerprint()
                                                                : server_cert->fingerprint()};
    if (expect) expect_server = expect(*server_cert, *other);
    client.dtls = std::move(*DtlsTransport::create(client_cert, DtlsRole::Client, expect_server,
                                                   callbacks(client), options));
    server.dtls = std::move(*DtlsTransport::create(server_cert, DtlsRole::Server,
                                                   {client_cert->fingerprint()}, callbacks(server),
                                                   server_options));
  }

  // Moves datagrams both ways until neither side has anything to send.
  void pump() {
    auto now = SteadyClock::now();
    // The cap of 1000 rounds ends the loop even if the two sides never stop answering each other.
    // Time stands still at now, and no timers are run here.
    for (int i = 0; i < 1000 && (!client.outbox.empty() || !server.outbox.empty()); ++i) {
      while (!client.outbox.empty()) {
        auto d = std::move(client.outbox.front());
        client.outbox.pop_front();
        if (dropped < drop_first_from_client) {
          ++dropped;
          continue;
        }
        server.dtls->handle_datagram(d, now);
      }
      while (!server.outbox.empty()) {
        auto d = std::move(server.outbox.front());
        server.outbox.pop_front();
        client.dtls->handle_datagram(d, now);
      }
    }
  }
};

TEST(Dtls, CertificateHasSha256Fingerprint) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert) << cert.error().full();
  EXPECT_EQ((*cert)->fingerprint().algorithm, "sha-256");
  // A SHA-256 hash has 32 bytes: 64 hex digits and 31 colons between them make 95 characters.
  EXPECT_EQ((*cert)->fingerprint().value.size(), 95u);
  auto other = DtlsCertificate::generate();
  EXPECT_NE((*cert)->fingerprint().value, (*other)->fingerprint().value);
}

TEST(Dtls, HandshakeExportsMirroredSrtpKeysAndCarriesData) {
  Pair p;
  p.client.dtls->start(SteadyClock::now());
  p.pump();
  ASSERT_TRUE(p.client.connected) << p.client.failure.value_or("");
  ASSERT_TRUE(p.server.connected) << p.server.failure.value_or("");
  EXPECT_EQ(p.client.dtls->state(), DtlsState::Connected);
  // With the handshake complete there is no flight left to send again, so no timer may remain.
  EXPECT_FALSE(p.client.dtls->next_timeout());

  const auto& ck = p.client.dtls->srtp_keys();
  const auto& sk = p.server.dtls->srtp_keys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->profile, SrtpProfile::AeadAes128Gcm);
  // 28 bytes are a 16-byte key and a 12-byte salt. Each side's local part must equal the other's
  // remote part, while the two directions have to differ.
  EXPECT_EQ(ck->local.size(), 28u);
  EXPECT_EQ(ck->local, sk->remote);
  EXPECT_EQ(ck->remote, sk->local);
  EXPECT_NE(ck->local, ck->remote);
  EXPECT_TRUE(p.server_cert->fingerprint().matches(p.client.dtls->peer_certificate()));

  Bytes big(1100, 0x5a);
  ASSERT_TRUE(p.client.dtls->send(Bytes{1, 2, 3}));
  ASSERT_TRUE(p.server.dtls->send(big));
  p.pump();
  // One entry per send shows that message boundaries are kept.
  ASSERT_EQ(p.server.received.size(), 1u);
  EXPECT_EQ(p.server.received[0], (Bytes{1, 2, 3}));
  ASSERT_EQ(p.client.received.size(), 1u);
  EXPECT_EQ(p.client.received[0], big);

  p.client.dtls->close();
  // Closing only queues a datagram for the peer; the server reports on_closed once it has been
  // carried across.
  p.pump();
  EXPECT_TRUE(p.server.closed);
  EXPECT_FALSE(p.client.dtls->send(Bytes{1}));
}

TEST(Dtls, PeerOfferingOnlyAesCmGetsThatProfile) {
  DtlsOptions cm;
  cm.srtp_profiles = {SrtpProfile::Aes128CmSha1_80};
  // Only the server is restricted; the client keeps its defaults, under which the earlier test
  // ends up with AES-GCM. The result shows that the choice falls back to a profile both sides
  // have.
  Pair p({}, false, cm);
  p.client.dtls->start(SteadyClock::now());
  p.pump();
  ASSERT_TRUE(p.client.connected);
  const auto& ck = p.client.dtls->srtp_keys();
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->profile, SrtpProfile::Aes128CmSha1_80);
  // This profile uses a 16-byte key with a 14-byte salt, 30 bytes in all.
  EXPECT_EQ(ck->local.size(), 30u);
  EXPECT_EQ(ck->local, p.server.dtls->srtp_keys()->remote);
}

TEST(Dtls, FingerprintMismatchFailsAndNoDataFlows) {
  Pair p({}, /*wrong_fingerprint=*/true);
  p.client.dtls->start(SteadyClock::now());
  p.pump();
  ASSERT_TRUE(p.client.failure);
  EXPECT_NE(p.client.failure->find("does not match"), std::string::npos);
  EXPECT_FALSE(p.client.connected);
  EXPECT_EQ(p.client.dtls->state(), DtlsState::Failed);
  // Keys must not be available from a handshake whose peer was not verified.
  EXPECT_FALSE(p.client.dtls->srtp_keys());
  // The server learns of the failure through the alert and never connects.
  EXPECT_FALSE(p.server.connected);
  EXPECT_TRUE(p.server.failure);
  EXPECT_FALSE(p.client.dtls->send(Bytes{1}));
  EXPECT_FALSE(p.server.dtls->send(Bytes{1}));
  EXPECT_TRUE(p.client.received.empty());
  EXPECT_TRUE(p.server.received.empty());
}

TEST(Dtls, EveryListedFingerprintOfAKnownHashMustMatch) {
  auto fp = [](const char* hash, const DtlsCertificate& c) {
    return *Fingerprint::of_certificate(hash, c.der());
  };
  struct Case {
    Pair::Expect expect;
    bool connects;
  };
  // A known hash that does not match fails the connection even when another one does, whichever
  // comes first. An unknown hash such as md2 is passed over, but at least one known hash has to
  // match: the fourth case connects through sha-384, the last one has nothing to check and fails.
  const Case cases[] = {
      {[&](const DtlsCertificate& s, const DtlsCertificate&) {
         return std::vector{fp("sha-256", s), fp("sha-1", s)};
       },
       true},
      {[&](const DtlsCertificate& s, const DtlsCertificate& o) {
         return std::vector{fp("sha-256", o), fp("sha-1", s)};
       },
       false},
      {[&](const DtlsCertificate& s, const DtlsCertificate& o) {
         return std::vector{fp("sha-1", s), fp("sha-512", o)};
       },
       false},
      {[&](const DtlsCertificate& s, const DtlsCertificate&) {
         return std::vector{Fingerprint{"md2", "00:01"}, fp("sha-384", s)};
       },
       true},
      {[&](const DtlsCertificate&, const DtlsCertificate&) {
         return std::vector{Fingerprint{"md2", "00:01"}};
       },
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Pair p({}, false, {}, cases[i].expect);
    p.client.dtls->start(SteadyClock::now());
    p.pump();
    EXPECT_EQ(p.client.connected, cases[i].connects) << i;
    // Exactly one outcome is allowed: either connected or a reported failure.
    EXPECT_EQ(p.client.failure.has_value(), !cases[i].connects) << i;
  }
}

TEST(Dtls, LostClientHelloIsRetransmittedOnTheTimer) {
  DtlsOptions fast;
  fast.initial_retransmit = std::chrono::milliseconds(30);
  Pair p(fast);
  // The first datagram is lost, so pump() runs out of work with the client still waiting and its
  // retransmit timer set.
  p.drop_first_from_client = 1;
  auto now = SteadyClock::now();
  p.client.dtls->start(now);
  p.pump();
  EXPECT_FALSE(p.client.connected);
  ASSERT_TRUE(p.client.dtls->next_timeout());
  // Nothing happens before the deadline.
  p.client.dtls->handle_timeout(now);
  // now is still the start time, 30 ms before the first deadline, so the call must not send
  // anything.
  EXPECT_TRUE(p.client.outbox.empty());
  for (int i = 0; i < 100 && !p.client.connected; ++i) {
    auto deadline = p.client.dtls->next_timeout();
    if (!deadline) break;
    // Waits in real time until the deadline the transport names, then lets it resend and pumps. A
    // missing deadline ends the loop, and the checks below decide.
    std::this_thread::sleep_until(*deadline);
    p.client.dtls->handle_timeout(SteadyClock::now());
    p.pump();
  }
  EXPECT_EQ(p.dropped, 1u);
  EXPECT_TRUE(p.client.connected);
  EXPECT_TRUE(p.server.connected);
}

TEST(Dtls, GarbageIsIgnoredBeforeAndAfterTheHandshake) {
  Pair p;
  p.client.dtls->start(SteadyClock::now());
  Bytes junk(40, 0x17);
  // Reaches the server ahead of the client's first message, which is still in the outbox. The
  // handshake must then work as usual.
  p.server.dtls->handle_datagram(junk, SteadyClock::now());
  p.pump();
  ASSERT_TRUE(p.client.connected && p.server.connected);
  p.server.dtls->handle_datagram(junk, SteadyClock::now());
  ASSERT_TRUE(p.client.dtls->send(Bytes{9}));
  p.pump();
  // Only the genuine message counts: the second piece of junk was neither passed on as data nor
  // treated as a failure.
  ASSERT_EQ(p.server.received.size(), 1u);
  EXPECT_FALSE(p.server.failure);
}

TEST(Dtls, CreateRejectsMissingInputs) {
  Peer peer;
  auto cert = *DtlsCertificate::generate();
  EXPECT_FALSE(
      DtlsTransport::create(nullptr, DtlsRole::Client, {cert->fingerprint()}, callbacks(peer)));
  // Without an expected fingerprint the peer could not be verified, so creation is refused, as it
  // is without a certificate.
  EXPECT_FALSE(DtlsTransport::create(cert, DtlsRole::Client, {}, callbacks(peer)));
}

}  // namespace
}  // namespace velmora::rtc
