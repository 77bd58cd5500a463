// Random and mangled input into every parser: errors or nothing, never a crash (run under the
// sanitizers). The generator is seeded, so a failure repeats.
#include <random>

#include <gtest/gtest.h>

#include "rtc/h264.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sdp.hpp"

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is drawn first, from 0 to max inclusive, so empty buffers turn up too.
Bytes random_bytes(std::mt19937& rng, std::size_t max) {
  std::uniform_int_distribution<std::size_t> len(0, max);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b(len(rng));
  for (auto& x : b)
    x = static_cast<std::uint8_t>(byte(rng));
  return b;
}

TEST(Garbage, PacketParsersRefuseOrParse) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = random_bytes(rng, 200);
    // Setting the top two bits to 10 gets the buffer past a version check, while the six low bits
    // stay random: 0xff becomes 0xbf. Otherwise about three buffers in four would carry another
    // version.
    if (!b.empty()) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3f));  // version 2
    if (auto p = RtpPacket::parse(b)) {
      // Whatever the parser accepts must survive a round trip: the serialized form has to parse
      // again and give the same payload.
      auto again = RtpPacket::parse(p->serialize());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->payload, p->payload);
    }
    (void)parse_rtcp(b);
    (void)h264_payloads(b, 1 + b.size() % 64);
  }
}

TEST(Garbage, MangledOffersGiveErrorsOrAnswers) {
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=rtcp-mux\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  AnswerOptions o;
  o.ice_ufrag = "u";
  o.ice_pwd = "p";
  o.fingerprint = {"sha-256", "00"};
  std::mt19937 rng(99);
  // The upper bound is the last index, so a position is valid for writing and for erase, and a
  // resize to it always shortens the text.
  std::uniform_int_distribution<std::size_t> pos(0, offer.size() - 1);
  std::uniform_int_distribution<int> ch(0, 127);
  int answered = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string m = offer;
    switch (i % 3) {
      case 0:
        m.resize(pos(rng));
        break;
      case 1:
        for (int k = 0; k < 4; ++k)
          m[pos(rng)] = static_cast<char>(ch(rng));
        break;
      default:
        // The start lies inside the text and erase stops at its end, so removing 1 to 40
        // characters near the tail is fine.
        m.erase(pos(rng), 1 + pos(rng) % 40);
        break;
    }
    auto sd = parse_sdp(m);
    if (!sd) {
      EXPECT_FALSE(sd.error().what().empty());
      continue;
    }
    if (create_answer(*sd, o)) ++answered;
  }
  // At least one mangled offer must still be answered, otherwise create_answer would have gone
  // through the loop without one success.
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace velmora::rtc
