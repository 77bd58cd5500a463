/*
 * Checks RTP and RTCP parsing, packet building and the sender's behaviour in memory, without a
 * socket. Senders write into a recorder through callbacks, and the tests parse the recorded
 * packets again or look at fixed byte offsets. Feedback takes the opposite path: hand-built bytes
 * go through the RTCP parser into the sender, and the recorder then shows resends, key-frame
 * requests and sender reports. Time is passed in as an argument, so tests move the clock without
 * sleeping.
 */
#include "rtc/rtp.hpp"

#include <gtest/gtest.h>

#include "rtc/src/bytes.hpp"

#include "rtc/rtcp.hpp"

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Records what a sender emits. Packets are copied because a span does not own its bytes. The
// callbacks hold a pointer to this object, so it has to be declared before the sender and must
// stay in place. `keyframes` gets true for a FIR and false for a PLI.
struct Wire {
  std::vector<Bytes> rtp, rtcp;
  std::vector<bool> keyframes;
  RtpSender::Callbacks callbacks() {
    return {.send_rtp =
                [this](std::span<const std::uint8_t> p) { rtp.emplace_back(p.begin(), p.end()); },
            .send_rtcp =
                [this](std::span<const std::uint8_t> p) { rtcp.emplace_back(p.begin(), p.end()); },
            .on_keyframe_request = [this](bool fir) { keyframes.push_back(fir); }};
  }
};

// The first sequence is two below the 16-bit wrap, so the third packet already has number 0. The
// history of 8 is small enough for a test to push packets out of it.
RtpSenderConfig video_config() {
  RtpSenderConfig c;
  c.ssrc = 0x11223345;
  c.payload_type = 106;
  c.mid = "0";
  c.cname = "velmora-cname";
  c.ext_mid = 9;
  c.ext_transport_cc = 4;
  c.history_size = 8;
  c.first_sequence = 65534;
  return c;
}

TEST(Rtp, PacketRoundTripAndExtensionForms) {
  RtpPacket p;
  p.marker = true;
  p.payload_type = 96;
  p.sequence = 0xabcd;
  p.timestamp = 0x01020304;
  p.ssrc = 0x0a0b0c0d;
  p.csrcs = {7};
  p.payload = {1, 2, 3, 4, 5};
  p.set_extension(3, {0x42});
  // Id 14 with 16 bytes is the largest element the one-byte extension form can carry, so the block
  // must still begin with 0xBEDE. It starts at offset 16, after the 12-byte header and one CSRC.
  p.set_extension(14, Bytes(16, 9));
  auto bytes = p.serialize();
  EXPECT_EQ(bytes[0], 0x91);  // V=2, X, one CSRC
  EXPECT_EQ(bytes[16], 0xBE);
  // The two elements take 2 + 17 = 19 bytes and are padded to 20. The subtraction removes the
  // header, CSRC, extension header and payload from the 45 bytes, leaving that block.
  EXPECT_EQ((bytes.size() - 12 - 4 - 4 - 5) % 4, 0u);
  auto back = RtpPacket::parse(bytes);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->sequence, 0xabcd);
  EXPECT_EQ(back->timestamp, 0x01020304u);
  EXPECT_EQ(back->csrcs, std::vector<std::uint32_t>{7});
  EXPECT_EQ(back->payload, (Bytes{1, 2, 3, 4, 5}));
  ASSERT_NE(back->extension(14), nullptr);
  EXPECT_EQ(back->extension(14)->value, Bytes(16, 9));

  // An id above 14 or a longer value needs the two-byte form.
  p.set_extension(20, Bytes(17, 1));
  // Padding sets bit 0x20 of the first byte. The parser has to strip it again, which is why the
  // payload is still five bytes below.
  p.padding = 3;
  auto two = p.serialize();
  EXPECT_EQ(two[0] & 0x20, 0x20);
  EXPECT_EQ(two[16], 0x10);
  auto back2 = RtpPacket::parse(two);
  ASSERT_TRUE(back2) << back2.error().what();
  EXPECT_EQ(back2->extension(20)->value, Bytes(17, 1));
  EXPECT_EQ(back2->extension(3)->value, Bytes{0x42});
  EXPECT_EQ(back2->payload.size(), 5u);
}

TEST(Rtp, MalformedPacketsAreRefused) {
  // Each entry breaks one rule. In the fifth, the extension length of 2 words promises 8 bytes
  // where 4 follow. In the sixth, 0x13 means id 1 with 3 + 1 = 4 value bytes, but the block has
  // only 3 left.
  const Bytes bad[] = {
      {},
      {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0},                                      // 11 bytes
      {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},                                   // version 1
      {0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1},                       // CSRCs missing
      {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0},  // ext too long
      {0x90, 96, 0,    1,    0, 0, 0,    0, 0, 0,
       0,    1,  0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3},        // value past block
      {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9},  // padding 9 > 3
  };
  for (const auto& b : bad)
    EXPECT_FALSE(RtpPacket::parse(b)) << b.size();
}

TEST(Rtp, VideoPacketsAreNumberedAndCarryTheExtensions) {
  Wire w;
  auto twcc = std::make_shared<TransportWideSequence>();
  RtpSender s(video_config(), twcc, w.callbacks());
  auto now = SteadyClock::now();
  ASSERT_TRUE(s.write_packet(Bytes(1000, 1), 5000, false, now));
  ASSERT_TRUE(s.write_packet(Bytes(500, 2), 5000, true, now));
  ASSERT_TRUE(s.write_packet(Bytes(10, 3), 8000, true, now));
  // An empty payload is refused and sends nothing; the packet count and the later numbering stay
  // as they were.
  EXPECT_FALSE(s.write_packet({}, 8000, true, now));
  ASSERT_EQ(w.rtp.size(), 3u);
  std::uint16_t expect_seq[] = {65534, 65535, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = RtpPacket::parse(w.rtp[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, expect_seq[i]);
    EXPECT_EQ(p->ssrc, 0x11223345u);
    EXPECT_EQ(p->payload_type, 106);
    ASSERT_NE(p->extension(9), nullptr);
    EXPECT_EQ(p->extension(9)->value, Bytes{'0'});
    ASSERT_NE(p->extension(4), nullptr);
    // The transport-wide number is a 16-bit big-endian counter that starts at 1 and runs apart
    // from the RTP sequence, which wraps during these three packets.
    EXPECT_EQ(p->extension(4)->value, (Bytes{0, std::uint8_t(1 + i)}));
  }
  EXPECT_FALSE(RtpPacket::parse(w.rtp[0])->marker);
  EXPECT_TRUE(RtpPacket::parse(w.rtp[1])->marker);
  EXPECT_EQ(RtpPacket::parse(w.rtp[2])->timestamp, 8000u);
  EXPECT_EQ(s.stats().packets_sent, 3u);
  // Only payload counts here: 1000 + 500 + 10, without headers or extensions.
  EXPECT_EQ(s.stats().bytes_sent, 1510u);

  // A whole packet from a packetizer keeps its numbering but gets our SSRC and payload type.
  RtpPacket from;
  from.sequence = 777;
  from.timestamp = 123;
  from.marker = true;
  from.ssrc = 1;
  from.payload_type = 0;
  from.payload = {9};
  ASSERT_TRUE(s.write_rtp(from, now));
  auto q = RtpPacket::parse(w.rtp.back());
  EXPECT_EQ(q->sequence, 777);
  EXPECT_EQ(q->timestamp, 123u);
  EXPECT_EQ(q->ssrc, 0x11223345u);
  EXPECT_EQ(q->payload_type, 106);
  // The sender continues from the number it was handed, so later packets of its own follow 777 and
  // not its earlier count.
  EXPECT_EQ(s.next_sequence(), 778);
}

TEST(Rtp, AudioSamplesAdvanceTheTimestampByTheirDuration) {
  Wire w;
  RtpSenderConfig c;
  c.ssrc = 3;
  c.payload_type = 111;
  c.clock_rate = 48000;
  // Close to the 32-bit limit. At 48 kHz, 20 ms is 960 ticks and 60 ms is 2880, and a packet
  // carries the time at which its sample starts, so the third one has 0xffffff00.
  c.first_timestamp = 0xfffff000;
  RtpSender s(c, nullptr, w.callbacks());
  auto now = SteadyClock::now();
  ASSERT_TRUE(s.write_sample(Bytes(80, 1), 20ms, now));
  ASSERT_TRUE(s.write_sample(Bytes(80, 1), 60ms, now));
  ASSERT_TRUE(s.write_sample(Bytes(80, 1), 20ms, now));
  EXPECT_EQ(RtpPacket::parse(w.rtp[0])->timestamp, 0xfffff000u);
  EXPECT_EQ(RtpPacket::parse(w.rtp[1])->timestamp, 0xfffff000u + 960);
  EXPECT_EQ(RtpPacket::parse(w.rtp[2])->timestamp, std::uint32_t(0xfffff000u + 960 + 2880));
  // This config sets no mid and no extension ids and the sender has no shared counter, so nothing
  // is attached.
  EXPECT_EQ(RtpPacket::parse(w.rtp[0])->extensions.size(), 0u);
  EXPECT_EQ(RtpPacket::parse(w.rtp[1])->sequence,
            std::uint16_t(RtpPacket::parse(w.rtp[0])->sequence + 1));
}

// Hand-built feedback as a receiver sends it.
Bytes receiver_report(std::uint32_t about, std::uint8_t fraction, std::int32_t lost,
                      std::uint32_t jitter, std::uint32_t lsr, std::uint32_t dlsr) {
  auto u32 = [](Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(std::uint8_t(v >> s));
  };
  // Version 2 with one report block, type 201. RTCP lengths count 32-bit words minus one, so 7
  // stands for the 32 bytes built here.
  Bytes b = {0x81, 201, 0, 7};
  u32(b, 0xfeedface);
  u32(b, about);
  b.push_back(fraction);
  // Cumulative loss is a signed 24-bit field: -3 goes out as ff ff fd, and the parser has to
  // extend the sign.
  b.push_back(std::uint8_t(lost >> 16));
  b.push_back(std::uint8_t(lost >> 8));
  b.push_back(std::uint8_t(lost));
  u32(b, 70000);
  u32(b, jitter);
  u32(b, lsr);
  u32(b, dlsr);
  return b;
}

// Generic NACK for `pid` and up to 16 packets after it: bit k of `blp` asks for pid + k + 1. The
// length of 3 covers 16 bytes.
Bytes nack(std::uint32_t media, std::uint16_t pid, std::uint16_t blp) {
  return {0x81,
          205,
          0,
          3,
          0xfe,
          0xed,
          0xfa,
          0xce,
          std::uint8_t(media >> 24),
          std::uint8_t(media >> 16),
          std::uint8_t(media >> 8),
          std::uint8_t(media),
          std::uint8_t(pid >> 8),
          std::uint8_t(pid),
          std::uint8_t(blp >> 8),
          std::uint8_t(blp)};
}

Bytes pli(std::uint32_t media) {
  return {0x81,
          206,
          0,
          2,
          0xfe,
          0xed,
          0xfa,
          0xce,
          std::uint8_t(media >> 24),
          std::uint8_t(media >> 16),
          std::uint8_t(media >> 8),
          std::uint8_t(media)};
}

// Unlike a PLI, a FIR leaves the media SSRC in its header at zero and names the target in its
// entry, followed by a command number (5 here) and three reserved bytes. A parser that looked only
// at the header would miss whom it concerns.
Bytes fir(std::uint32_t media) {
  return {0x84,
          206,
          0,
          4,
          0xfe,
          0xed,
          0xfa,
          0xce,
          0,
          0,
          0,
          0,
          std::uint8_t(media >> 24),
          std::uint8_t(media >> 16),
          std::uint8_t(media >> 8),
          std::uint8_t(media),
          5,
          0,
          0,
          0};
}

TEST(Rtcp, ParsesReportsNacksAndKeyframeRequests) {
  Bytes compound = receiver_report(0x11223345, 64, -3, 900, 0, 0);
  for (const auto& part : {nack(0x11223345, 100, 0x8005), pli(0x11223345), fir(0x11223345),
                           Bytes{0x81, 202, 0, 1, 0, 0, 0, 1}})  // SDES is skipped
    compound.insert(compound.end(), part.begin(), part.end());
  auto info = parse_rtcp(compound);
  ASSERT_TRUE(info) << info.error().what();
  ASSERT_EQ(info->reports.size(), 1u);
  EXPECT_EQ(info->reports[0].reporter_ssrc, 0xfeedfaceu);
  EXPECT_EQ(info->reports[0].fraction_lost, 64);
  EXPECT_EQ(info->reports[0].cumulative_lost, -3);
  EXPECT_EQ(info->reports[0].jitter, 900u);
  ASSERT_EQ(info->nacks.size(), 1u);
  // 0x8005 has bits 0, 2 and 15 set, which adds 101, 103 and 116 to the base of 100.
  EXPECT_EQ(info->nacks[0].sequences, (std::vector<std::uint16_t>{100, 101, 103, 116}));
  ASSERT_EQ(info->keyframe_requests.size(), 2u);
  EXPECT_FALSE(info->keyframe_requests[0].fir);
  EXPECT_TRUE(info->keyframe_requests[1].fir);
}

TEST(Rtcp, MalformedCompoundsAreRefused) {
  Bytes rr = receiver_report(1, 0, 0, 0, 0, 0);
  // The header still announces 32 bytes while only 28 are left.
  Bytes cut(rr.begin(), rr.end() - 4);
  Bytes wrong_count = rr;
  wrong_count[0] = 0x82;  // two blocks announced, one present
  Bytes version = rr;
  version[0] = 0x41;
  // A length of 1 covers just 8 bytes, which leaves no room for the media SSRC that feedback
  // needs.
  Bytes short_fb = {0x81, 205, 0, 1, 0, 0, 0, 1};
  for (const auto& b : {Bytes{}, Bytes{0x80, 200}, cut, wrong_count, version, short_fb})
    EXPECT_FALSE(parse_rtcp(b)) << b.size();
}

TEST(Rtcp, SenderReportIsACompoundWithCname) {
  SenderInfo s{0x01020304, NtpTime{0x1122334455667788ull}, 90000, 10, 12000};
  auto b = build_sender_report(s, "velmora-cname");
  EXPECT_EQ(b.size() % 4, 0u);
  EXPECT_TRUE(is_rtcp(b));
  EXPECT_EQ(b[1], 200);
  // The sender report without report blocks is 28 bytes long, so the source description starts
  // there. Its header and SSRC take 8 bytes, then come the item type, the item length and the 13
  // characters of the name at offset 38.
  EXPECT_EQ(b[28 + 1], 202);
  EXPECT_EQ(b[28 + 8], 1);  // CNAME
  EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 38 + 13), "velmora-cname");
  auto parsed = parse_rtcp(b);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->reports.empty());
}

// One generic NACK (RFC 4585) asking for `count` packets from `first` on.
Bytes nack_range(std::uint32_t media, std::uint16_t first, std::size_t count) {
  // The length byte stays zero until the entries are in place and their number is known.
  Bytes b = {0x81, 205, 0, 0, 0xfe, 0xed, 0xfa, 0xce};
  put32(b, media);
  for (std::size_t at = 0; at < count; at += 17) {
    auto pid = static_cast<std::uint16_t>(first + at);
    // An entry covers 17 packets: the base and 16 mask bits. The last one sets only the bits it
    // needs: for 20 packets the second entry has 3 left, so the mask is (1 << 2) - 1 = 3, base 17
    // plus 18 and 19.
    std::uint16_t blp = count - at > 17 ? 0xffff : std::uint16_t((1u << (count - at - 1)) - 1);
    b.insert(b.end(), {std::uint8_t(pid >> 8), std::uint8_t(pid), std::uint8_t(blp >> 8),
                       std::uint8_t(blp)});
  }
  // Only the low length byte is written, so the packet may not exceed 256 words, which is 253
  // entries. The 1024 packets asked for in the test need 61.
  b[3] = std::uint8_t(b.size() / 4 - 1);
  return b;
}

TEST(Rtp, NacksCannotMakeUsSendMoreThanTheStream) {
  Wire w;
  auto c = video_config();
  // The history holds the whole stream, so a missing packet cannot be what limits the resends.
  c.history_size = 1024;
  c.first_sequence = 0;
  RtpSender s(c, nullptr, w.callbacks());
  auto now = SteadyClock::now();
  std::size_t sent = 0;
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(s.write_packet(Bytes(1100, std::uint8_t(i)), 0, false, now));
  for (const auto& p : w.rtp)
    sent += p.size();
  w.rtp.clear();
  auto all = parse_rtcp(nack_range(c.ssrc, 0, 1024));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->nacks.at(0).sequences.size(), 1024u);
  std::size_t resent = 0;
  for (int round = 0; round < 10; ++round) {
    // Rounds are 25 ms apart, longer than the minimum gap between two resends of one packet, so
    // that gap alone would let the stream out again and again.
    now += 25ms;
    s.handle_rtcp(*all, now);
  }
  for (const auto& p : w.rtp)
    resent += p.size();
  EXPECT_GT(resent, 0u);
  // Over 1.1 MB was sent, so a quarter of it is far above the second term and the bound is 65536 +
  // 1200 = 66736 bytes for all ten rounds together. The check above rules out passing by never
  // resending.
  EXPECT_LE(resent, std::min<std::size_t>(sent / 4, 64 * 1024 + 1200));
}

// A compound packet asks for one key frame however many PLI and FIR entries it holds.
TEST(Rtp, ManyKeyFrameRequestsInOnePacketAreOne) {
  Wire w;
  const auto c = video_config();
  RtpSender s(c, nullptr, w.callbacks());
  constexpr std::size_t kEntries = 4000;
  // One FIR packet with 4000 entries of two words each. Its length is 2 + 8000 = 8002 words, which
  // needs both length bytes.
  Bytes many = {0x84,
                206,
                std::uint8_t((2 + 2 * kEntries) >> 8),
                std::uint8_t(2 + 2 * kEntries),
                0xfe,
                0xed,
                0xfa,
                0xce,
                0,
                0,
                0,
                0};
  for (std::size_t i = 0; i < kEntries; ++i)
    many.insert(many.end(),
                {std::uint8_t(c.ssrc >> 24), std::uint8_t(c.ssrc >> 16), std::uint8_t(c.ssrc >> 8),
                 std::uint8_t(c.ssrc), std::uint8_t(i), 0, 0, 0});
  for (int i = 0; i < 100; ++i) {
    const auto part = pli(c.ssrc);
    many.insert(many.end(), part.begin(), part.end());
  }
  auto info = parse_rtcp(many);
  ASSERT_TRUE(info) << info.error().what();
  // The parser keeps all 4100 entries; merging them into one callback is the sender's work.
  ASSERT_EQ(info->keyframe_requests.size(), kEntries + 100);
  s.handle_rtcp(*info, SteadyClock::now());
  EXPECT_EQ(w.keyframes, (std::vector<bool>{true}));
}

TEST(Rtp, NackIsAnsweredFromTheBoundedHistory) {
  Wire w;
  auto c = video_config();
  auto wall = std::chrono::system_clock::now();
  // The wall clock is read through a reference, so the test can move it apart from the steady time
  // it passes to the sender.
  c.wall_clock = [&] { return wall; };
  RtpSender s(c, nullptr, w.callbacks());
  auto now = SteadyClock::now();
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(s.write_packet(Bytes(10, std::uint8_t(i)), 0, false, now));
  // Sequences 65534, 65535, 0..9; a history of 8 keeps 2..9.
  auto info = parse_rtcp(nack(c.ssrc, 0, 0x0005));  // 0, 1 and 3
  ASSERT_TRUE(info);
  w.rtp.clear();
  s.handle_rtcp(*info, now);
  // Packets 0 and 1 have left the history and are passed over without an error; only 3 can be
  // answered.
  ASSERT_EQ(w.rtp.size(), 1u);
  auto again = RtpPacket::parse(w.rtp[0]);
  EXPECT_EQ(again->sequence, 3);
  // Sequence 3 was the sixth packet written, the one filled with 5, because numbering began at
  // 65534.
  EXPECT_EQ(again->payload, Bytes(10, 5));
  EXPECT_EQ(again->extension(4)->value, (Bytes{0, 13}));  // a fresh transport-wide number
  // Asked again at once: not resent; 20 ms later: resent.
  s.handle_rtcp(*info, now + 5ms);
  EXPECT_EQ(w.rtp.size(), 1u);
  s.handle_rtcp(*info, now + 25ms);
  EXPECT_EQ(w.rtp.size(), 2u);
  EXPECT_EQ(s.stats().retransmitted, 2u);
  // Resends have their own counter and do not raise the count of packets sent, which the sender
  // report below also carries.
  EXPECT_EQ(s.stats().packets_sent, 12u);
  // NACKs about another SSRC are not ours.
  s.handle_rtcp(*parse_rtcp(nack(c.ssrc + 2, 3, 0)), now + 60ms);
  EXPECT_EQ(w.rtp.size(), 2u);

  // PLI and FIR reach the key-frame callback; another SSRC's do not.
  s.handle_rtcp(*parse_rtcp(pli(c.ssrc)), now);
  s.handle_rtcp(*parse_rtcp(fir(c.ssrc)), now);
  s.handle_rtcp(*parse_rtcp(pli(c.ssrc + 2)), now);
  // These requests came in separate calls, so each has its own callback, in order of arrival.
  EXPECT_EQ(w.keyframes, (std::vector<bool>{false, true}));

  // Sender reports once a second, and the round trip from the receiver's answer.
  EXPECT_EQ(s.next_timeout(), now + 1s);
  // Calling too early is harmless: no report goes out before the full second has passed.
  s.handle_timeout(now + 500ms);
  EXPECT_TRUE(w.rtcp.empty());
  s.handle_timeout(now + 1s);
  ASSERT_EQ(w.rtcp.size(), 1u);
  const auto& sr = w.rtcp[0];
  // The 64-bit NTP time occupies bytes 8 to 15 of the report. Its middle 32 bits are what a
  // receiver returns as the last report it saw, so they are kept for the answer below.
  std::uint32_t middle = std::uint32_t(sr[10]) << 24 | std::uint32_t(sr[11]) << 16 |
                         std::uint32_t(sr[12]) << 8 | sr[13];
  EXPECT_EQ(middle, NtpTime::from(wall).middle_32());
  std::uint32_t packets = std::uint32_t(sr[20]) << 24 | std::uint32_t(sr[21]) << 16 |
                          std::uint32_t(sr[22]) << 8 | sr[23];
  EXPECT_EQ(packets, 12u);
  wall += 150ms;
  // The round trip is the time since the report minus the receiver's delay, given in units of
  // 1/65536 s. Here 150 ms have passed and 6553 units are about 100 ms, which leaves about 50 ms;
  // the tolerance of 100 µs absorbs the rounding.
  s.handle_rtcp(*parse_rtcp(receiver_report(c.ssrc, 26, 40, 4500, middle, 65536 / 10)), now);
  ASSERT_TRUE(s.stats().have_report);
  EXPECT_NEAR(s.stats().fraction_lost, 26 / 256.0, 1e-9);
  EXPECT_EQ(s.stats().cumulative_lost, 40);
  // Jitter arrives in timestamp ticks: 4500 ticks of a 90 kHz clock are 50 ms.
  EXPECT_DOUBLE_EQ(s.stats().jitter_ms, 50.0);
  ASSERT_TRUE(s.stats().round_trip);
  EXPECT_NEAR(double(s.stats().round_trip->count()), 50000.0, 100.0);
}

}  // namespace
}  // namespace velmora::rtc
