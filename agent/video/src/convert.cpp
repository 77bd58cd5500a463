#include "agent/video/convert.hpp"

#include <cassert>
#include <cstring>

#include "convert_kernel.hpp"

namespace velmora::video {

// convert_avx2.cpp and convert_ssse3.cpp
void to_i420_ssse3(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                   std::uint8_t* v);
void to_i420_avx2(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                  std::uint8_t* v);

namespace {

// Plain C++ over one block at a time: the reference of the vector paths.
template <PixelLayout L>
void scalar_rows(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                 std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::size_t w = width, hw = w / 2;
  for (std::size_t row = 0; row + 2 <= height; row += 2) {
    const std::uint8_t* top = source + row * stride;
    for (std::size_t x = 0; x + 2 <= w; x += 2)
      block_scalar<L>(top + 4 * x, top + stride + 4 * x, y + row * w + x, y + (row + 1) * w + x,
                      u + row / 2 * hw + x / 2, v + row / 2 * hw + x / 2);
  }
}

ConvertPath best_path() {
  static const ConvertPath best = __builtin_cpu_supports("avx2")    ? ConvertPath::Avx2
                                  : __builtin_cpu_supports("ssse3") ? ConvertPath::Ssse3
                                                                    : ConvertPath::Scalar;
  return best;
}

}  // namespace

void to_i420(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
             std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
             std::uint8_t* v, ConvertPath path) {
  assert(width % 2 == 0 && height % 2 == 0);
  if (path == ConvertPath::Best) path = best_path();
  switch (path) {
    case ConvertPath::Avx2:
      to_i420_avx2(layout, source, stride, width, height, y, u, v);
      return;
    case ConvertPath::Ssse3:
      to_i420_ssse3(layout, source, stride, width, height, y, u, v);
      return;
    case ConvertPath::Best:
    case ConvertPath::Scalar:
      if (layout == PixelLayout::Rgba)
        scalar_rows<PixelLayout::Rgba>(source, stride, width, height, y, u, v);
      else
        scalar_rows<PixelLayout::Bgrx>(source, stride, width, height, y, u, v);
      return;
  }
}

std::vector<ConvertPath> conversion_paths() {
  std::vector<ConvertPath> out{ConvertPath::Scalar};
  if (__builtin_cpu_supports("ssse3")) out.push_back(ConvertPath::Ssse3);
  if (__builtin_cpu_supports("avx2")) out.push_back(ConvertPath::Avx2);
  return out;
}

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  const std::size_t w = width, h = height;
  assert(rgba.size() >= w * h * 4 && y.size() >= w * h && u.size() >= w / 2 * (h / 2) &&
         v.size() >= w / 2 * (h / 2));
  (void)h;
  to_i420(PixelLayout::Rgba, rgba.data(), w * 4, width, height, y.data(), u.data(), v.data());
}

void bgrx_to_rgba(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* out) {
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* src = source + row * stride;
    std::uint8_t* dst = out + row * std::size_t{width} * 4;
    for (std::size_t x = 0; x < width; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = 255;
    }
  }
}

}  // namespace velmora::video
