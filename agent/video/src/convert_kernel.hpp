// The I420 conversion of two pixel rows over one vector instruction set. Included by exactly
// one source per set, each built for that set's target; everything here stays local to it.
//
// A 32-bit pixel is bytes c0 c1 c2 c3 (c1 green). Luma: a byte shuffle makes (c0, c1, c2, c1)
// of each pixel and one unsigned-by-signed multiply-add gives two 16-bit partial sums; the
// green weight is split between them (129 = 80 + 49, red and blue keep theirs) so that no
// partial sum saturates. Their 16-bit total (at most 56100) is exact modulo 2^16, and a logical
// shift gives the formula's value. Chroma: a shuffle pairs each channel of two neighbouring
// pixels, a multiply-add by ones sums them, the rows below add, and (sum + 2) >> 2 are the
// block means; the means go through the same shuffle and multiply-add with the chroma weights
// (green split in halves), whose totals stay within -28560 .. 28560. All results lie in
// 16 .. 240, so packing never clamps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/video/convert.hpp"

namespace velmora::video {
namespace {

struct Weights {
  int c0, c1, c2;
};
struct Coefficients {
  Weights y, u, v;
};

constexpr Coefficients coefficients(PixelLayout layout) {
  if (layout == PixelLayout::Rgba) return {{66, 129, 25}, {-38, -74, 112}, {112, -94, -18}};
  return {{25, 129, 66}, {112, -74, -38}, {-18, -94, 112}};
}

// The multiply-add weights of the shuffled (c0, c1, c2, c1): the green weight split so that
// the pair with the larger of red and blue takes the smaller share.
constexpr std::int32_t split_weights(Weights w, bool luma) {
  int g0 = w.c1 / 2, g2 = w.c1 - g0;
  if (luma) {
    g0 = w.c0 < w.c2 ? 80 : 49;
    g2 = w.c1 - g0;
  }
  auto byte = [](int x) { return static_cast<std::uint32_t>(x) & 0xffu; };
  return static_cast<std::int32_t>(byte(w.c0) | byte(g0) << 8 | byte(w.c2) << 16 | byte(g2) << 24);
}

// One 2 x 2 block (and its four luma values) by the formulas.
template <PixelLayout L>
inline void block_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* y0,
                         std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  constexpr Coefficients k = coefficients(L);
  auto luma = [&](const std::uint8_t* p) {
    return static_cast<std::uint8_t>(((k.y.c0 * p[0] + k.y.c1 * p[1] + k.y.c2 * p[2]) >> 8) + 16);
  };
  y0[0] = luma(a), y0[1] = luma(a + 4), y1[0] = luma(b), y1[1] = luma(b + 4);
  int m[3];
  for (int c = 0; c < 3; ++c)
    m[c] = (a[c] + a[4 + c] + b[c] + b[4 + c] + 2) >> 2;
  *u = static_cast<std::uint8_t>(((k.u.c0 * m[0] + k.u.c1 * m[1] + k.u.c2 * m[2]) >> 8) + 128);
  *v = static_cast<std::uint8_t>(((k.v.c0 * m[0] + k.v.c1 * m[1] + k.v.c2 * m[2]) >> 8) + 128);
}

// V: the instruction set's operations on registers of V::kPixels pixels, each 128-bit lane
// treated on its own; V's stores put the lanes' results back in pixel order.
template <class V, PixelLayout L>
void row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y0,
              std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width) {
  using R = typename V::Reg;
  constexpr Coefficients k = coefficients(L);
  constexpr std::size_t n = V::kPixels, step = 4 * n;
  const R spread = V::lanes(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const R pairs = V::lanes(0, 4, 1, 5, 2, 6, -128, -128, 8, 12, 9, 13, 10, 14, -128, -128);
  const R ky = V::set1(split_weights(k.y, true));
  const R ku = V::set1(split_weights(k.u, false));
  const R kv = V::set1(split_weights(k.v, false));
  const R ones = V::set1(0x01010101);
  const R two = V::set1(0x00020002), c16 = V::set1(0x00100010), c128 = V::set1(0x00800080);

  auto luma = [&](const R(&p)[4], std::uint8_t* out) {
    const R a = V::maddubs(V::shuffle(p[0], spread), ky);
    const R b = V::maddubs(V::shuffle(p[1], spread), ky);
    const R c = V::maddubs(V::shuffle(p[2], spread), ky);
    const R d = V::maddubs(V::shuffle(p[3], spread), ky);
    V::store_luma(out, V::add16(V::srli16_8(V::hadd16(a, b)), c16),
                  V::add16(V::srli16_8(V::hadd16(c, d)), c16));
  };
  // Block means of two registers of pixels of both rows, as (c0, c1, c2, 0) 16-bit lanes.
  auto means = [&](R top_pixels, R bottom_pixels) {
    const R t = V::maddubs(V::shuffle(top_pixels, pairs), ones);
    const R b = V::maddubs(V::shuffle(bottom_pixels, pairs), ones);
    return V::srli16_2(V::add16(V::add16(t, b), two));
  };
  auto chroma = [&](R first, R second, R weights) {
    const R a = V::maddubs(V::shuffle(first, spread), weights);
    const R b = V::maddubs(V::shuffle(second, spread), weights);
    return V::add16(V::srai16_8(V::hadd16(a, b)), c128);
  };

  std::size_t x = 0;
  for (; x + step <= width; x += step) {
    const R t[4] = {V::load(top + 4 * x), V::load(top + 4 * x + 4 * n),
                    V::load(top + 4 * x + 8 * n), V::load(top + 4 * x + 12 * n)};
    const R b[4] = {V::load(bottom + 4 * x), V::load(bottom + 4 * x + 4 * n),
                    V::load(bottom + 4 * x + 8 * n), V::load(bottom + 4 * x + 12 * n)};
    luma(t, y0 + x);
    luma(b, y1 + x);
    const R first = V::packus16(means(t[0], b[0]), means(t[1], b[1]));
    const R second = V::packus16(means(t[2], b[2]), means(t[3], b[3]));
    V::store_chroma(u + x / 2, v + x / 2, chroma(first, second, ku), chroma(first, second, kv));
  }
  for (; x + 2 <= width; x += 2)
    block_scalar<L>(top + 4 * x, bottom + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2);
}

template <class V, PixelLayout L>
void convert_rows(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::size_t w = width, hw = w / 2;
  for (std::size_t row = 0; row + 2 <= height; row += 2) {
    const std::uint8_t* top = source + row * stride;
    row_pair<V, L>(top, top + stride, y + row * w, y + (row + 1) * w, u + row / 2 * hw,
                   v + row / 2 * hw, w);
  }
}

template <class V>
void convert_with(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                  std::uint8_t* v) {
  if (layout == PixelLayout::Rgba)
    convert_rows<V, PixelLayout::Rgba>(source, stride, width, height, y, u, v);
  else
    convert_rows<V, PixelLayout::Bgrx>(source, stride, width, height, y, u, v);
}

}  // namespace
}  // namespace velmora::video
