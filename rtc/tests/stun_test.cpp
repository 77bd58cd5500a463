/*
 * Checks the STUN codec against fixed messages and against itself. The reference messages go from
 * hex text to bytes, then through parsing and the integrity check with their known password;
 * messages built here are encoded, parsed back and compared; damaged copies must be refused.
 * Integrity is checked on the raw bytes with a key, in a call separate from parsing.
 */
#include <gtest/gtest.h>

#include "rtc/src/stun.hpp"

namespace velmora::rtc::stun {
namespace {

// Joins digits two at a time and skips everything but 0-9 and a-f, so the spaces in the samples do
// no harm: 2 then a gives 2 << 4 | 10 = 0x2a. A digit left without a partner is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  int half = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  return out;
}

Bytes key_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// RFC 5769 sample messages.
const Bytes kRequest =
    hex("00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
        "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
        "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf");
const Bytes kResponse =
    hex("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
        "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "80280004 c07d4c96");
const std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, ParsesReferenceRequest) {
  auto m = Message::parse(kRequest);
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->method, Method::Binding);
  EXPECT_EQ(m->cls, Class::Request);
  // Nine bytes on the wire, padded to twelve; the three padding bytes must not show up here.
  EXPECT_EQ(m->string(kUsername), "evtj:h6vY");
  EXPECT_EQ(m->u32(kPriority), 0x6e0001ffu);
  EXPECT_TRUE(m->has(kIceControlled));
  EXPECT_TRUE(m->has_integrity);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(check_integrity(kRequest, key_of(kPassword)));
  EXPECT_FALSE(check_integrity(kRequest, key_of("wrong")));
}

TEST(Stun, ParsesReferenceResponse) {
  auto m = Message::parse(kResponse);
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->cls, Class::Success);
  auto mapped = m->xor_address(kXorMappedAddress);
  ASSERT_TRUE(mapped);
  // The port 0xa147 XOR 0x2112 is 0x8055, or 32853; the address 0xe112a643 XOR 0x2112a442 is
  // 0xc0000201.
  EXPECT_EQ(mapped->to_string(), "192.0.2.1:32853");
  EXPECT_TRUE(check_integrity(kResponse, key_of(kPassword)));
}

TEST(Stun, EncodesWhatItParses) {
  // IPv6 needs its own case: its XOR mask also takes in the transaction ID.
  for (const char* addr : {"10.1.2.3:4000", "[2001:db8::5]:9"}) {
    auto m = Message::make(Method::ChannelBind, Class::Error);
    m.add_string(kUsername, "abc:de");
    m.add_xor_address(kXorPeerAddress, *SocketAddress::parse(addr));
    m.add_u64(kIceControlling, 0x0102030405060708ull);
    m.add_error(438, "Stale Nonce");
    auto key = long_term_key("u", "test", "p");
    auto bytes = m.encode(key);
    auto back = Message::parse(bytes);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(back->method, Method::ChannelBind);
    EXPECT_EQ(back->cls, Class::Error);
    EXPECT_EQ(back->transaction, m.transaction);
    EXPECT_EQ(back->xor_address(kXorPeerAddress)->to_string(), addr);
    EXPECT_EQ(back->error_code(), 438);
    EXPECT_EQ(back->string(kUsername), "abc:de");
    EXPECT_TRUE(check_integrity(bytes, key));
  }
}

TEST(Stun, RejectsDamagedMessages) {
  Bytes flipped = kRequest;
  flipped[30] ^= 1;  // inside SOFTWARE: the fingerprint no longer matches
  Bytes short_len = kRequest;
  // The header now claims 84 bytes of attributes where 88 follow.
  short_len[3] -= 4;
  Bytes truncated(kRequest.begin(), kRequest.end() - 2);
  Bytes rtp = kRequest;
  // STUN needs the top two bits clear.
  rtp[0] = 0x80;
  for (const Bytes* b : {&flipped, &short_len, &truncated, &rtp})
    EXPECT_FALSE(Message::parse(*b));
  // An attribute whose length runs past the end.
  auto m = Message::make(Method::Binding, Class::Request);
  m.add_string(kUsername, "x");
  auto bytes = m.encode({}, false);
  // Byte 22 is the high half of the first attribute's length, after the 20-byte header and the
  // 2-byte type: 1 becomes 0x7f01.
  bytes[22] = 0x7f;
  EXPECT_FALSE(Message::parse(bytes));
  EXPECT_FALSE(check_integrity(bytes, key_of("k")));
}

}  // namespace
}  // namespace velmora::rtc::stun
