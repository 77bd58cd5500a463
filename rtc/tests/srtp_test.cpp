/*
 * Pushes packets through pairs of SRTP sessions in memory and checks what comes out at the other
 * end. The link helper builds both ends from one set of keys with local and remote swapped, so
 * what one end protects the other can open; the packet helpers supply the plaintext RTP and RTCP.
 * Sessions keep state between calls, such as sequence numbers and SSRCs already met, so the order
 * of calls within a test matters.
 */
#include "rtc/src/srtp.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 12-byte header has version 2, payload type 102, timestamp 0x1000 and SSRC 0x12345679. The
// sequence number goes in high byte first: 1000 becomes 3, 232.
Bytes rtp_packet(std::uint16_t seq, std::size_t payload) {
  Bytes p = {0x80, 102, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0x10, 0, 0x12, 0x34,
             0x56, 0x79};
  for (std::size_t i = 0; i < payload; ++i)
    p.push_back(std::uint8_t(i * 7));
  return p;
}

// The length field 6 counts 32-bit words less one, so the report is 28 bytes. The SSRC sits in
// bytes 4 to 7.
Bytes sender_report() {
  return {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x79, 0, 0, 0, 1, 0, 0,
          0,    2,   0, 0, 0,    3,    0,    0,    0, 4, 0, 0, 0, 5};
}

struct Link {
  std::unique_ptr<SrtpSession> a, b;
};

Link make_link(SrtpProfile profile) {
  // 16 bytes of AES-128 key plus the salt: 12 bytes for GCM, 14 for counter mode.
  std::size_t len = profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  SrtpKeys ka{profile, Bytes(len, 0x11), Bytes(len, 0x22)};
  SrtpKeys kb{profile, ka.remote, ka.local};
  auto a = SrtpSession::create(ka);
  auto b = SrtpSession::create(kb);
  EXPECT_TRUE(a && b);
  return {std::move(*a), std::move(*b)};
}

class SrtpProfiles : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfiles, RoundTripTamperAndReplay) {
  auto link = make_link(GetParam());
  for (std::uint16_t seq : {1, 2, 3, 1000}) {
    auto plain = rtp_packet(seq, 1000);
    auto prot = link.a->protect_rtp(plain);
    ASSERT_TRUE(prot) << prot.error().what();
    EXPECT_GT(prot->size(), plain.size());
    // SRTP leaves the header readable, so the comparison starts after its 12 bytes.
    EXPECT_NE(Bytes(prot->begin() + 12, prot->begin() + 40),
              Bytes(plain.begin() + 12, plain.begin() + 40));
    auto back = link.b->unprotect_rtp(*prot);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, plain);
    // A replayed packet is refused.
    EXPECT_FALSE(link.b->unprotect_rtp(*prot));
  }
  // A retransmission protects the same packet again.
  auto again = link.a->protect_rtp(rtp_packet(2, 1000));
  ASSERT_TRUE(again) << again.error().what();

  auto tampered = *link.a->protect_rtp(rtp_packet(5, 100));
  tampered[20] ^= 1;
  EXPECT_FALSE(link.b->unprotect_rtp(tampered));

  auto sr = sender_report();
  auto psr = link.a->protect_rtcp(sr);
  ASSERT_TRUE(psr);
  auto bsr = link.b->unprotect_rtcp(*psr);
  ASSERT_TRUE(bsr);
  EXPECT_EQ(*bsr, sr);
  // And the other direction.
  auto rev = link.b->protect_rtcp(sr);
  ASSERT_TRUE(rev);
  EXPECT_TRUE(link.a->unprotect_rtcp(*rev));
  // Our own outbound keys do not open our own packets.
  EXPECT_FALSE(link.a->unprotect_rtcp(*psr));
  EXPECT_FALSE(link.b->unprotect_rtp(Bytes{0x80, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Both, SrtpProfiles,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm,
                                           SrtpProfile::Aes128CmSha1_80));

TEST(Srtp, WrongKeyLengthIsRefused) {
  // 30 bytes is the right length for the other profile, so the check has to depend on the profile.
  SrtpKeys k{SrtpProfile::AeadAes128Gcm, Bytes(30, 1), Bytes(30, 2)};
  auto s = SrtpSession::create(k);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("28 bytes"), std::string::npos);
}

}  // namespace
}  // namespace velmora::rtc

namespace velmora::rtc {
namespace {

// Sessions made and dropped on several threads at once share one library initialisation.
TEST(Srtp, SessionsComeAndGoOnManyThreads) {
  std::vector<std::thread> threads;
  // Shared by the four threads, hence atomic; 4 threads times 20 sessions gives the 80 expected
  // below.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        SrtpKeys k{SrtpProfile::AeadAes128Gcm, Bytes(28, 1), Bytes(28, 2)};
        auto s = SrtpSession::create(k);
        if (s && (*s)->protect_rtp(rtp_packet(std::uint16_t(i), 10))) ++ok;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(Srtp, InboundSsrcsAreBounded) {
  auto link = make_link(SrtpProfile::AeadAes128Gcm);
  auto report = [](std::uint32_t ssrc) {
    Bytes r = sender_report();
    // High byte first: SSRC 0x0102 gives 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i)
      r[4 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
    return r;
  };
  std::size_t accepted = 0;
  // Goes eight distinct SSRCs past the limit, so an unbounded table would accept eight too many.
  for (std::uint32_t ssrc = 1; ssrc <= SrtpSession::kMaxInboundSsrcs + 8; ++ssrc) {
    auto p = link.a->protect_rtcp(report(ssrc));
    ASSERT_TRUE(p);
    accepted += link.b->unprotect_rtcp(*p).has_value();
  }
  EXPECT_EQ(accepted, SrtpSession::kMaxInboundSsrcs);
  // Known SSRCs keep working, RTP and RTCP count together.
  auto again = link.a->protect_rtcp(report(1));
  EXPECT_TRUE(link.b->unprotect_rtcp(*again));
  auto rtp = link.a->protect_rtp(rtp_packet(1, 100));  // SSRC 0x12345679, a new one
  EXPECT_FALSE(link.b->unprotect_rtp(*rtp));
}

}  // namespace
}  // namespace velmora::rtc
