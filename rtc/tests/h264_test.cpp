/*
 * Checks the H.264 packetizer by a round trip: annexb joins synthetic NAL units into a byte
 * stream, h264_payloads splits that into RTP payloads, and depacketize rebuilds the units for
 * comparison with the input. Sizes are chosen around the 1188-byte payload limit, where a unit
 * changes from one packet to fragments. The last test runs RtpPacketizer over two frames, because
 * sequence numbers and timestamps carry over from one call to the next.
 */
#include "rtc/h264.hpp"

#include <gtest/gtest.h>

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The size must be at least 1, as the header is written unconditionally. The filler is zero only
// once in 256 bytes (i = 73 gives 512, stored as 0), so it can't imitate a start code.
Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i)
    n[i] = std::uint8_t(i * 7 + 1);
  return n;
}

Bytes annexb(std::initializer_list<Bytes> units, bool long_codes = true) {
  Bytes out;
  for (const auto& u : units) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Rebuilds the NAL units from RTP payloads, as a receiver's depacketizer does.
std::vector<Bytes> depacketize(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> units;
  Bytes fu;
  for (const auto& p : payloads) {
    std::uint8_t type = p[0] & 0x1f;
    if (type == 24) {
      for (std::size_t off = 1; off + 2 <= p.size();) {
        std::size_t len = std::size_t(p[off]) << 8 | p[off + 1];
        units.emplace_back(p.begin() + long(off + 2), p.begin() + long(off + 2 + len));
        off += 2 + len;
      }
    } else if (type == 28) {
      // The start bit opens a new unit, whose header is put together from the top three bits of
      // the indicator and the type in the second byte: 0x7c and 0x85 give 0x65.
      if (p[1] & 0x80) fu = {std::uint8_t((p[0] & 0xe0) | (p[1] & 0x1f))};
      fu.insert(fu.end(), p.begin() + 2, p.end());
      if (p[1] & 0x40) units.push_back(fu);
    } else {
      units.push_back(p);
    }
  }
  return units;
}

TEST(H264, KeyFrameIsAggregatedFragmentedAndRebuilt) {
  Bytes sps = nal(0x67, 20), pps = nal(0x68, 5), idr = nal(0x65, 5000), sei = nal(0x06, 30);
  Bytes aud = nal(0x09, 2);
  auto payloads = h264_payloads(annexb({aud, sps, pps, sei, idr}), 1188);
  // The key slice has 4999 bytes after its header, which at 1186 per fragment takes five packets;
  // the aggregate makes six. The bound leaves open how the 30-byte unit travels.
  ASSERT_GE(payloads.size(), 6u);
  EXPECT_EQ(payloads[0][0] & 0x1f, 24);  // STAP-A of SPS and PPS
  EXPECT_EQ(payloads[0][0] & 0x60, 0x60);
  for (const auto& p : payloads)
    EXPECT_LE(p.size(), 1188u);
  auto units = depacketize(payloads);
  ASSERT_EQ(units.size(), 4u);  // the delimiter is dropped
  EXPECT_EQ(units[0], sps);
  EXPECT_EQ(units[1], pps);
  EXPECT_EQ(units[2], sei);
  EXPECT_EQ(units[3], idr);
}

TEST(H264, StartCodeFormsAndEdgeSizes) {
  for (bool long_codes : {true, false}) {
    // 1188 just fits one packet and 1189 is the first size to be split. 2373 leaves 2372 bytes
    // after the header, exactly two full fragments.
    for (std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(1188), std::size_t(1189),
                             std::size_t(2 * 1186 + 1)}) {
      Bytes slice = nal(0x41, size);
      auto payloads = h264_payloads(annexb({slice}, long_codes), 1188);
      auto units = depacketize(payloads);
      ASSERT_EQ(units.size(), 1u) << size;
      EXPECT_EQ(units[0], slice) << size;
      EXPECT_EQ(payloads.size(), size <= 1188 ? 1u : (size - 1 + 1185) / 1186) << size;
    }
  }
  // Parameter sets at the end of a frame are not lost.
  auto tail = h264_payloads(annexb({nal(0x67, 10), nal(0x68, 4)}), 1188);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(depacketize(tail).size(), 2u);
  EXPECT_TRUE(h264_payloads({}, 1188).empty());
}

TEST(H264, PacketizerNumbersPacketsAndMarksTheLast) {
  // A 1200-byte packet less the 12-byte RTP header leaves 1188 for payload. Starting at sequence
  // 65535 makes the number wrap within the first frame.
  RtpPacketizer pk(1200, 0, 0x1235, 65535, 90000, 1000);
  auto frame = annexb({nal(0x67, 20), nal(0x68, 5), nal(0x65, 3000)});
  auto packets = pk.packetize(frame, 3000);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].sequence, 65535);
  EXPECT_EQ(packets[1].sequence, 0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].timestamp, 1000u);
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
    EXPECT_EQ(packets[i].ssrc, 0x1235u);
    EXPECT_LE(packets[i].serialize().size(), 1200u);
  }
  auto next = pk.packetize(annexb({nal(0x41, 100)}), 3000);
  ASSERT_EQ(next.size(), 1u);
  // The duration passed with a frame moves the clock for the following one: 1000 + 3000 = 4000.
  EXPECT_EQ(next[0].timestamp, 4000u);
  EXPECT_EQ(next[0].sequence, 3);
  EXPECT_TRUE(next[0].marker);
}

}  // namespace
}  // namespace velmora::rtc
