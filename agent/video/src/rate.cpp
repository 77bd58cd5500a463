#include "agent/video/rate.hpp"

#include <algorithm>

namespace velmora::video {
namespace {

constexpr std::uint32_t kMaxSide = 1920;

std::uint32_t even_side(std::uint64_t side) {
  side &= ~std::uint64_t{1};
  return side < 3 ? 2 : static_cast<std::uint32_t>(side);
}

}  // namespace

Size encoded_size(std::uint32_t capture_width, std::uint32_t capture_height) {
  std::uint64_t w = capture_width < 3 ? 2 : capture_width;
  std::uint64_t h = capture_height < 3 ? 2 : capture_height;
  const std::uint64_t m = std::max(w, h);
  if (m > kMaxSide) {
    w = w * kMaxSide / m;
    h = h * kMaxSide / m;
  }
  return {even_side(w), even_side(h)};
}

}  // namespace velmora::video
