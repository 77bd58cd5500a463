// Pixel format conversions of the video path.
//
// Interface:
//   rgba_to_i420(rgba, width, height, y, u, v): BT.601 limited range with integer formulas,
//     Y = ((66 R + 129 G + 25 B) >> 8) + 16 per pixel, U and V from the rounded means of each
//     2 x 2 block; width and height even; alpha ignored. Planes tightly packed.
//   bgrx_to_rgba(source, stride, width, height, out): the X server's B,G,R,X rows (stride
//     bytes apart) as tightly packed RGBA with alpha 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::video {

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v);

void bgrx_to_rgba(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* out);

}  // namespace velmora::video
