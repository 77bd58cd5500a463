// Built at -O3 and cloned for AVX2: the loops below are written for the vectoriser (one
// independent result per iteration, no aliasing between planes).
#include "agent/video/convert.hpp"

#include <algorithm>
#include <cassert>

namespace velmora::video {
namespace {

#define VELMORA_CLONES __attribute__((target_clones("avx2", "default")))

VELMORA_CLONES void luma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict y,
                             std::uint32_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2];
    y[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
  }
}

VELMORA_CLONES void chroma_row(const std::uint8_t* __restrict top,
                               const std::uint8_t* __restrict bottom, std::uint8_t* __restrict u,
                               std::uint8_t* __restrict v, std::uint32_t half_width) {
  for (std::size_t x = 0; x < half_width; ++x) {
    const std::uint8_t* a = top + 8 * x;
    const std::uint8_t* b = bottom + 8 * x;
    const std::int32_t r = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const std::int32_t g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const std::int32_t bl = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    const std::int32_t cu = ((-38 * r - 74 * g + 112 * bl) >> 8) + 128;
    const std::int32_t cv = ((112 * r - 94 * g - 18 * bl) >> 8) + 128;
    u[x] = static_cast<std::uint8_t>(std::clamp(cu, 0, 255));
    v[x] = static_cast<std::uint8_t>(std::clamp(cv, 0, 255));
  }
}

VELMORA_CLONES void swizzle_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict out,
                                std::uint32_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    out[4 * x] = src[4 * x + 2];
    out[4 * x + 1] = src[4 * x + 1];
    out[4 * x + 2] = src[4 * x];
    out[4 * x + 3] = 255;
  }
}

}  // namespace

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  assert(width % 2 == 0 && height % 2 == 0);
  const std::size_t w = width, h = height, hw = w / 2;
  assert(rgba.size() >= w * h * 4 && y.size() >= w * h && u.size() >= hw * (h / 2) &&
         v.size() >= hw * (h / 2));
  for (std::size_t row = 0; row < h; row += 2) {
    const std::uint8_t* top = rgba.data() + row * w * 4;
    const std::uint8_t* bottom = top + w * 4;
    luma_row(top, y.data() + row * w, width);
    luma_row(bottom, y.data() + (row + 1) * w, width);
    chroma_row(top, bottom, u.data() + row / 2 * hw, v.data() + row / 2 * hw,
               static_cast<std::uint32_t>(hw));
  }
}

void bgrx_to_rgba(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* out) {
  for (std::size_t row = 0; row < height; ++row)
    swizzle_row(source + row * stride, out + row * std::size_t{width} * 4, width);
}

}  // namespace velmora::video
