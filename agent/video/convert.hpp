// Pixel format conversions of the video path.
//
// Interface:
//   to_i420(layout, source, stride, width, height, y, u, v, path): 32-bit pixels (R,G,B,A or
//     the X server's B,G,R,X), rows `stride` bytes apart, to I420 planes (tightly packed: Y
//     rows of `width`, U and V rows of width / 2). BT.601 limited range with integer formulas:
//     Y = ((66 R + 129 G + 25 B) >> 8) + 16 per pixel, and from the rounded means of each 2 x 2
//     block (sum + 2) >> 2: U = ((-38 R - 74 G + 112 B) >> 8) + 128,
//     V = ((112 R - 94 G - 18 B) >> 8) + 128. Width and height even; the fourth byte ignored.
//     Every path gives the same bytes; `Best` is the fastest this CPU runs, `Scalar` the
//     reference the vector paths are held to.
//   conversion_paths(): the paths this CPU runs, Scalar first.
//   rgba_to_i420(rgba, width, height, y, u, v): tightly packed RGBA in, the best path.
//   bgrx_to_rgba(source, stride, width, height, out): B,G,R,X rows as tightly packed RGBA with
//     alpha 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::video {

enum class PixelLayout : std::uint8_t { Rgba, Bgrx };
enum class ConvertPath : std::uint8_t { Best, Scalar, Ssse3, Avx2 };

void to_i420(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
             std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
             std::uint8_t* v, ConvertPath path = ConvertPath::Best);

std::vector<ConvertPath> conversion_paths();

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v);

void bgrx_to_rgba(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* out);

}  // namespace velmora::video
