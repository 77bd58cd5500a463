// Sizing, key-frame scheduling, the test pattern, scaling and the colour conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "agent/video/convert.hpp"
#include "agent/video/display.hpp"
#include "agent/video/encoder_thread.hpp"
#include "agent/video/rate.hpp"

namespace velmora::video {
namespace {

TEST(EncodedSize, Table) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  } cases[] = {{2560, 1440, 1920, 1080},
               {3440, 1440, 1920, 802},
               {1366, 768, 1366, 768},
               {1080, 1920, 1080, 1920},
               {1, 1, 2, 2},
               {3, 5, 2, 4},
               {1921, 1081, 1920, 1080},
               {0, 0, 2, 2},
               {3840, 2160, 1920, 1080}};
  for (const auto& c : cases)
    EXPECT_EQ(encoded_size(c.w, c.h), (Size{c.ew, c.eh})) << c.w << "x" << c.h;
}

TEST(KeyframeSchedule, RequestsPeriodAndLostKeyFrames) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  KeyframeSchedule k(t0);
  EXPECT_TRUE(k.take(false, t0));            // due at start
  EXPECT_FALSE(k.take(false, t0 + 1999ms));  // one whole second is not enough
  EXPECT_TRUE(k.take(false, t0 + 2s));
  EXPECT_FALSE(k.take(false, t0 + 2100ms));
  EXPECT_TRUE(k.take(true, t0 + 2200ms));  // a new encoder starts with one
  k.request();
  EXPECT_TRUE(k.requested());
  EXPECT_TRUE(k.take(false, t0 + 2300ms));
  EXPECT_FALSE(k.requested());
  // A forced key frame that comes back empty (or fails, or is refused) stays due.
  k.lost(true);
  EXPECT_TRUE(k.requested());
  EXPECT_TRUE(k.take(false, t0 + 2400ms));
  k.lost(false);
  EXPECT_FALSE(k.take(false, t0 + 2500ms));
}

// Pixel (x, y) of an RGBA picture.
const std::uint8_t* pixel(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t x,
                          std::uint32_t y) {
  return p.data() + (std::size_t{y} * w + x) * 4;
}

TEST(TestPattern, BarPositions) {
  struct Case {
    std::uint32_t counter, start;
  } cases[] = {{0, 0}, {1, 8}, {140, 1120}, {141, 1112}, {280, 0}};
  for (const auto& c : cases) {
    const auto f = test_pattern_frame(1280, 720, c.counter);
    for (std::uint32_t y : {360u, 519u}) {
      EXPECT_EQ(pixel(f, 1280, c.start, y)[0], 255) << c.counter;
      EXPECT_EQ(pixel(f, 1280, c.start, y)[1], 80) << c.counter;
      EXPECT_EQ(pixel(f, 1280, c.start + 159, y)[1], 80) << c.counter;
      if (c.start + 160 < 1280) {
        EXPECT_NE(pixel(f, 1280, c.start + 160, y)[1], 80) << c.counter;
      }
      if (c.start > 0) {
        EXPECT_NE(pixel(f, 1280, c.start - 1, y)[1], 80) << c.counter;
      }
    }
    EXPECT_NE(pixel(f, 1280, c.start, 359)[1], 80);
    EXPECT_NE(pixel(f, 1280, c.start, 520)[1], 80);
  }
  const auto f = test_pattern_frame(1280, 720, 0);
  const std::uint8_t* p = pixel(f, 1280, 640, 100);
  EXPECT_EQ(p[0], 640 * 255 / 1280);
  EXPECT_EQ(p[1], 100 * 255 / 720);
  EXPECT_EQ(p[2], 96);
  EXPECT_EQ(p[3], 255);
}

TEST(TestPattern, NarrowPictures) {
  // Below 40 pixels the bar is 4 wide; width 4 leaves a travel of 1.
  auto f = test_pattern_frame(20, 10, 1);  // travel 16, pos 8
  EXPECT_EQ(pixel(f, 20, 8, 5)[1], 80);
  EXPECT_EQ(pixel(f, 20, 11, 5)[1], 80);
  EXPECT_NE(pixel(f, 20, 12, 5)[1], 80);
  f = test_pattern_frame(4, 4, 1);  // period 2: counter 1 -> e = 0
  for (std::uint32_t x = 0; x < 4; ++x)
    EXPECT_EQ(pixel(f, 4, x, 2)[1], 80);
  EXPECT_EQ(test_pattern_frame(0, 0, 5).size(), 0u);
}

TEST(Scale, CopyAndHalving) {
  std::vector<std::uint8_t> src(3840 * 2160 * 4);
  for (std::size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::vector<std::uint8_t> out{1, 2, 3};
  scale_frame(std::span(src).first(1920 * 1080 * 4), 1920, 1080, 1920, 1080, out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin()));
  EXPECT_EQ(out.size(), 1920u * 1080 * 4);
  scale_frame(src, 3840, 2160, 1920, 1080, out);
  ASSERT_EQ(out.size(), 1920u * 1080 * 4);
  for (std::uint32_t y : {0u, 1u, 539u, 1079u})
    for (std::uint32_t x : {0u, 1u, 1000u, 1919u})
      EXPECT_EQ(std::memcmp(pixel(out, 1920, x, y), pixel(src, 3840, 2 * x, 2 * y), 4), 0);
  EXPECT_EQ(scale_columns(3, 5), (std::vector<std::uint64_t>{0, 0, 1, 1, 2}));
}

struct Yuv {
  int y, u, v;
};

TEST(Convert, KnownColours) {
  struct Case {
    std::uint8_t r, g, b;
    Yuv yuv;
  } cases[] = {{0, 0, 0, {16, 128, 128}},   {255, 255, 255, {235, 128, 128}},
               {255, 0, 0, {81, 90, 239}},  {0, 255, 0, {144, 54, 34}},
               {0, 0, 255, {40, 239, 110}}, {0x33, 0x66, 0xcc, {100, 180, 98}}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 4; ++i)
      rgba.insert(rgba.end(), {c.r, c.g, c.b, 7});
    std::uint8_t y[4], u, v;
    rgba_to_i420(rgba, 2, 2, y, {&u, 1}, {&v, 1});
    EXPECT_EQ(y[3], c.yuv.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(u, c.yuv.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(v, c.yuv.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // The block mean rounds: one red 255 among zeros averages to (255 + 2) >> 2 = 64.
  std::vector<std::uint8_t> rgba(16, 0);
  rgba[12] = 255;
  std::uint8_t y[4], u, v;
  rgba_to_i420(rgba, 2, 2, y, {&u, 1}, {&v, 1});
  EXPECT_EQ(v, ((112 * 64) >> 8) + 128);
  EXPECT_EQ(u, ((-38 * 64) >> 8) + 128);
}

// The vectorised conversion against a plain reading of the formulas, over odd-sized rows so
// every tail path runs.
TEST(Convert, MatchesTheFormulasOnRandomPictures) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{2u, 2u}, {34u, 6u}, {1366u, 8u}, {1920u, 4u}}) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (auto& b : rgba)
      b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    rgba_to_i420(rgba, w, h, y, u, v);
    for (std::uint32_t r = 0; r < h; ++r)
      for (std::uint32_t c = 0; c < w; ++c) {
        const auto* p = pixel(rgba, w, c, r);
        ASSERT_EQ(y[r * w + c], ((66 * p[0] + 129 * p[1] + 25 * p[2]) >> 8) + 16);
      }
    for (std::uint32_t r = 0; r < h / 2; ++r)
      for (std::uint32_t c = 0; c < w / 2; ++c) {
        int m[3];
        for (int k = 0; k < 3; ++k)
          m[k] =
              (pixel(rgba, w, 2 * c, 2 * r)[k] + pixel(rgba, w, 2 * c + 1, 2 * r)[k] +
               pixel(rgba, w, 2 * c, 2 * r + 1)[k] + pixel(rgba, w, 2 * c + 1, 2 * r + 1)[k] + 2) >>
              2;
        ASSERT_EQ(u[r * w / 2 + c], ((-38 * m[0] - 74 * m[1] + 112 * m[2]) >> 8) + 128);
        ASSERT_EQ(v[r * w / 2 + c], ((112 * m[0] - 94 * m[1] - 18 * m[2]) >> 8) + 128);
      }
  }
}

// The formulas read plainly, for a pixel layout with red at byte `r` and blue at byte `b`.
struct Planes {
  std::vector<std::uint8_t> y, u, v;
  bool operator==(const Planes&) const = default;
};

Planes by_the_formulas(const std::vector<std::uint8_t>& px, std::size_t stride, std::uint32_t w,
                       std::uint32_t h, int r, int b) {
  Planes out{std::vector<std::uint8_t>(std::size_t{w} * h),
             std::vector<std::uint8_t>(std::size_t{w} * h / 4),
             std::vector<std::uint8_t>(std::size_t{w} * h / 4)};
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return px[y * stride + x * 4 + c]; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out.y[y * w + x] = static_cast<std::uint8_t>(
          ((66 * at(x, y, r) + 129 * at(x, y, 1) + 25 * at(x, y, b)) >> 8) + 16);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      auto mean = [&](int c) {
        return (at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) +
                at(2 * x + 1, 2 * y + 1, c) + 2) >>
               2;
      };
      const int mr = mean(r), mg = mean(1), mb = mean(b);
      out.u[y * w / 2 + x] = static_cast<std::uint8_t>(
          std::clamp(((-38 * mr - 74 * mg + 112 * mb) >> 8) + 128, 0, 255));
      out.v[y * w / 2 + x] = static_cast<std::uint8_t>(
          std::clamp(((112 * mr - 94 * mg - 18 * mb) >> 8) + 128, 0, 255));
    }
  return out;
}

Planes convert(PixelLayout layout, const std::vector<std::uint8_t>& px, std::size_t stride,
               std::uint32_t w, std::uint32_t h, ConvertPath path) {
  Planes out{std::vector<std::uint8_t>(std::size_t{w} * h, 0xee),
             std::vector<std::uint8_t>(std::size_t{w} * h / 4, 0xee),
             std::vector<std::uint8_t>(std::size_t{w} * h / 4, 0xee)};
  to_i420(layout, px.data(), stride, w, h, out.y.data(), out.u.data(), out.v.data(), path);
  return out;
}

// Every path of this CPU, both layouts, sizes around the vector widths (every tail length),
// padded rows, random pixels and the extremes: the formulas' bytes exactly.
TEST(Convert, EveryPathGivesTheFormulasBytes) {
  const auto paths = conversion_paths();
  ASSERT_EQ(paths.front(), ConvertPath::Scalar);
  std::mt19937 rng(11);
  enum Fill { Random, Black, White, Checker, Primaries };
  struct Case {
    std::uint32_t w, h;
    std::size_t pad;
    Fill fill;
  } cases[] = {{2, 2, 0, Random},    {4, 2, 4, Random},     {6, 4, 0, Random},
               {8, 2, 0, Checker},   {14, 2, 8, Random},    {16, 2, 0, Random},
               {18, 4, 0, Random},   {30, 2, 0, Random},    {32, 2, 12, Random},
               {34, 6, 0, Random},   {46, 2, 0, Random},    {1366, 8, 4, Random},
               {1920, 4, 0, Random}, {64, 4, 0, Black},     {64, 4, 0, White},
               {66, 6, 0, Checker},  {40, 4, 0, Primaries}, {1364, 2, 4, Primaries}};
  for (const auto& c : cases) {
    const std::size_t stride = std::size_t{c.w} * 4 + c.pad;
    std::vector<std::uint8_t> px(stride * c.h);
    for (std::size_t i = 0; i < px.size(); ++i) {
      const std::size_t x = i % stride / 4, y = i / stride;
      const int channel = static_cast<int>(i % 4);
      switch (c.fill) {
        case Random:
          px[i] = static_cast<std::uint8_t>(rng());
          break;
        case Black:
          px[i] = 0;
          break;
        case White:
          px[i] = 255;
          break;
        case Checker:
          px[i] = (x + y) % 2 ? 255 : 0;
          break;
        case Primaries:
          px[i] = channel == static_cast<int>((x + y) % 4) ? 255 : 0;
          break;
      }
    }
    for (auto [layout, r, b] : {std::tuple{PixelLayout::Rgba, 0, 2}, {PixelLayout::Bgrx, 2, 0}}) {
      const Planes want = by_the_formulas(px, stride, c.w, c.h, r, b);
      for (ConvertPath path : paths)
        EXPECT_TRUE(convert(layout, px, stride, c.w, c.h, path) == want)
            << c.w << "x" << c.h << " pad " << c.pad << " fill " << c.fill << " layout "
            << int(layout) << " path " << int(path);
    }
  }
}

TEST(Convert, BgrxRowsWithStride) {
  const std::uint8_t src[] = {1, 2, 3, 0, 4, 5, 6, 0, 99, 99, 9, 8, 7, 0, 6, 5, 4, 0, 99, 99};
  std::uint8_t out[16];
  bgrx_to_rgba(src, 10, 2, 2, out);
  const std::uint8_t want[] = {3, 2, 1, 255, 6, 5, 4, 255, 7, 8, 9, 255, 4, 5, 6, 255};
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
}

}  // namespace
}  // namespace velmora::video
