// Codec parameters, RTP timestamps and packets of real encoded pictures, reassembled and decoded.
#include <gtest/gtest.h>

#include "agent/video/display.hpp"
#include "agent/video/h264_encoder.hpp"
#include "agent/video/rtp.hpp"
#include "h264_decoder.hpp"

namespace velmora::video {
namespace {

using namespace std::chrono_literals;

TEST(CodecParams, AsAnnounced) {
  const auto v = h264_codec_params();
  EXPECT_EQ(v.mime_type, "video/H264");
  EXPECT_EQ(v.fmtp_line, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_TRUE(v.rtcp_feedback.empty());
  EXPECT_EQ(v.clock_rate, 90000u);
  EXPECT_EQ(v.channels, 0u);
  EXPECT_EQ(v.payload_type, 102u);
  const auto a = opus_codec_params();
  EXPECT_EQ(a.mime_type, "audio/opus");
  EXPECT_EQ(a.fmtp_line, "minptime=10;useinbandfec=1");
  EXPECT_EQ(a.clock_rate, 48000u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.payload_type, 111u);
}

TEST(RtpTimestamp, Table) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    std::uint32_t offset, want;
  } cases[] = {{0s, 12345, 12345},
               {1500ms, 12345, 12345 + 135000},
               {1500ms, 0xffffffffu, 134999},
               {-3s, 777, 777},
               {33333us, 0, 2999},
               {std::chrono::hours(24 * 365 * 100), 0,
                static_cast<std::uint32_t>(std::uint64_t{3153600000} * 90000)}};
  for (const auto& c : cases)
    EXPECT_EQ(rtp_timestamp(c.elapsed, c.offset), c.want) << c.elapsed.count();
}

TEST(VideoPacketizer, RefusesCodecsWithoutPayloader) {
  auto p = VideoPacketizer::create(1, opus_codec_params());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().full().rfind("h264 payloader: ", 0), 0u);
}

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

TEST(VideoPacketizer, PacketsOfAnEncodedPicture) {
  auto enc = H264Encoder::open(1280, 720, {3000000, 30});
  ASSERT_TRUE(enc);
  auto packetizer = VideoPacketizer::create(0x1234567 | 1, h264_codec_params());
  ASSERT_TRUE(packetizer);
  const std::uint32_t offset = packetizer->timestamp_offset();
  testing::H264Decoder decoder;
  const auto t0 = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration at[] = {0ms, 1500ms, -10ms};
  const std::uint32_t want_ts[] = {offset, offset + 135000u, offset};
  std::optional<std::uint16_t> next_seq;
  for (int i = 0; i < 3; ++i) {
    const auto rgba = test_pattern_frame(1280, 720, static_cast<std::uint32_t>(i * 20));
    auto au = enc->encode(rgba, i == 0);
    ASSERT_TRUE(au && !au->empty());
    auto packets = packetizer->packetize(*au, t0 + at[i]);
    ASSERT_TRUE(packets) << packets.error().full();
    if (i == 0) {
      ASSERT_GT(packets->size(), 1u);  // a key frame needs fragments
    }
    for (const auto& p : *packets) {
      EXPECT_LE(p.serialize().size(), kVideoMtu);
      EXPECT_EQ(p.timestamp, want_ts[i]);
      EXPECT_EQ(p.ssrc, 0x1234567u | 1);
      if (next_seq) {
        EXPECT_EQ(p.sequence, *next_seq);
      }
      next_seq = static_cast<std::uint16_t>(p.sequence + 1);
      EXPECT_EQ(p.marker, &p == &packets->back());
    }
    auto pic = decoder.decode(reassemble(*packets));
    ASSERT_TRUE(pic) << "picture " << i;
    EXPECT_EQ(pic->width, 1280);
    // The bar of the test pattern is where the picture put it: (255, 80, 40) has Y 117.
    const int bar_x = i * 20 * 8 + 80;
    EXPECT_NEAR(pic->luma(bar_x, 440), ((66 * 255 + 129 * 80 + 25 * 40) >> 8) + 16, 6);
  }
}

}  // namespace
}  // namespace velmora::video
