// Big-endian field access and random values shared by the stack's wire formats.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/os.hpp"

namespace velmora::rtc {

inline std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, static_cast<std::uint16_t>(x >> 16));
  put16(v, static_cast<std::uint16_t>(x));
}

// Random bytes from the system generator; it fails only when the kernel has no entropy source,
// which leaves nothing safe to go on with.
inline void random_fill(std::span<std::uint8_t> out) {
  if (!platform::fill_random(out)) std::abort();
}
template <class T>
T random_value() {
  T v{};
  random_fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace velmora::rtc
