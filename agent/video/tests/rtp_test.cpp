// The RTP packets of real encoded pictures, reassembled and decoded.
#include <gtest/gtest.h>

#include "agent/video/display.hpp"
#include "agent/video/h264_encoder.hpp"
#include "h264_decoder.hpp"
#include "rtc/h264.hpp"

namespace velmora::video {
namespace {

// Rebuilds an Annex B access unit from single NAL, STAP-A and FU-A payloads.
std::vector<std::uint8_t> reassemble(const std::vector<rtc::RtpPacket>& packets) {
  std::vector<std::uint8_t> out;
  auto start = [&] { out.insert(out.end(), {0, 0, 0, 1}); };
  for (const auto& p : packets) {
    const auto& d = p.payload;
    const int type = d[0] & 0x1f;
    if (type == 24) {
      for (std::size_t i = 1; i + 2 <= d.size();) {
        const std::size_t n = std::size_t{d[i]} << 8 | d[i + 1];
        start();
        out.insert(out.end(), d.begin() + static_cast<long>(i + 2),
                   d.begin() + static_cast<long>(i + 2 + n));
        i += 2 + n;
      }
    } else if (type == 28) {
      if (d[1] & 0x80) {
        start();
        out.push_back(static_cast<std::uint8_t>((d[0] & 0xe0) | (d[1] & 0x1f)));
      }
      out.insert(out.end(), d.begin() + 2, d.end());
    } else {
      start();
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  return out;
}

TEST(RtpOfEncodedPictures, ReassembleAndDecode) {
  auto enc = H264Encoder::open(1280, 720, {3000000, 30});
  ASSERT_TRUE(enc);
  constexpr std::size_t kMtu = 1200;
  rtc::RtpPacketizer packetizer(kMtu, 102, 0x1234567 | 1, 65534, 90000, 0xfffff000u);
  testing::H264Decoder decoder;
  std::optional<std::uint16_t> next_seq;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto rgba = test_pattern_frame(1280, 720, i * 20);
    auto au = enc->encode(rgba, i == 0);
    ASSERT_TRUE(au && !au->empty());
    const auto packets = packetizer.packetize(*au, 3000);
    ASSERT_FALSE(packets.empty());
    if (i == 0) {
      ASSERT_GT(packets.size(), 1u);  // a key frame needs fragments
    }
    for (const auto& p : packets) {
      EXPECT_LE(p.serialize().size(), kMtu);
      EXPECT_EQ(p.timestamp, 0xfffff000u + i * 3000);  // wraps at the third
      EXPECT_EQ(p.ssrc, 0x1234567u | 1);
      if (next_seq) {
        EXPECT_EQ(p.sequence, *next_seq);
      }
      next_seq = static_cast<std::uint16_t>(p.sequence + 1);
      EXPECT_EQ(p.marker, &p == &packets.back());
    }
    auto pic = decoder.decode(reassemble(packets));
    ASSERT_TRUE(pic) << "picture " << i;
    EXPECT_EQ(pic->width, 1280);
    // The bar of the test pattern is where the picture put it: (255, 80, 40) has Y 117.
    const int bar_x = static_cast<int>(i) * 20 * 8 + 80;
    EXPECT_NEAR(pic->luma(bar_x, 440), ((66 * 255 + 129 * 80 + 25 * 40) >> 8) + 16, 6);
  }
}

}  // namespace
}  // namespace velmora::video
