// The encoder's stream as FFmpeg (through PyAV) decodes it: the decoder viewers use accepts the
// level OpenH264 writes, and the test pattern's bar is where its formula puts it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/video/display.hpp"
#include "agent/video/h264_encoder.hpp"
#include "platform/testing/files.hpp"

namespace velmora::video {
namespace {

// level_idc of the first SPS in an Annex B stream.
int sps_level(const std::vector<std::uint8_t>& s) {
  for (std::size_t i = 0; i + 6 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 7) return s[i + 6];
  return -1;
}

constexpr const char* kScript = R"(
import sys, av
ctx = av.CodecContext.create('h264', 'r')
frames = []
for packet in ctx.parse(open(sys.argv[1], 'rb').read()) + ctx.parse(None):
    frames += ctx.decode(packet)
frames += ctx.decode(None)
for f in frames:
    rgb = f.to_ndarray(format='rgb24')
    row = rgb[600]
    bar = [x for x in range(f.width) if row[x][0] > 200 and row[x][1] < 115 and row[x][2] < 70]
    print(f.width, f.height, bar[0] if bar else -1, len(bar))
)";

TEST(PyAv, DecodesTheEncodersStream) {
  if (std::system("/usr/bin/python3 -c 'import av' 2>/dev/null") != 0)
    GTEST_SKIP() << "PyAV is not installed";
  auto enc = H264Encoder::open(1920, 1080, {3000000, 30});
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> stream;
  const std::uint32_t counters[] = {0, 10, 20, 30};
  for (std::uint32_t c : counters) {
    auto au = enc->encode(test_pattern_frame(1920, 1080, c), c == 0);
    ASSERT_TRUE(au);
    stream.insert(stream.end(), au->begin(), au->end());
  }
  // The announced profile-level-id says 3.1; OpenH264 picks 4.0 for 1080p at 30 fps.
  EXPECT_EQ(sps_level(stream), 40);
  testing::TempDir dir;
  const auto h264 = dir.path() / "screen.h264", py = dir.path() / "decode.py",
             out = dir.path() / "out.txt";
  std::ofstream(h264, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  std::ofstream(py) << kScript;
  const std::string cmd =
      "/usr/bin/python3 " + py.string() + " " + h264.string() + " > " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream lines(testing::read_file(out));
  for (std::uint32_t c : counters) {
    int w = 0, h = 0, start = 0, width = 0;
    ASSERT_TRUE(lines >> w >> h >> start >> width) << "frame of counter " << c;
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_NEAR(start, static_cast<int>(c * 8), 4) << c;
    EXPECT_NEAR(width, 240, 8) << c;
  }
}

}  // namespace
}  // namespace velmora::video
