// The SSSE3 path of the I420 conversion (this file alone is built with -mssse3).
#include <tmmintrin.h>

#include "convert_kernel.hpp"

namespace velmora::video {
namespace {

struct Ssse3 {
  using Reg = __m128i;
  static constexpr std::size_t kPixels = 4;
  static Reg set1(std::int32_t x) { return _mm_set1_epi32(x); }
  template <class... B>
  static Reg lanes(B... bytes) {
    return _mm_setr_epi8(static_cast<char>(bytes)...);
  }
  static Reg load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static Reg shuffle(Reg a, Reg mask) { return _mm_shuffle_epi8(a, mask); }
  static Reg maddubs(Reg a, Reg b) { return _mm_maddubs_epi16(a, b); }
  static Reg hadd16(Reg a, Reg b) { return _mm_hadd_epi16(a, b); }
  static Reg add16(Reg a, Reg b) { return _mm_add_epi16(a, b); }
  static Reg srli16_8(Reg a) { return _mm_srli_epi16(a, 8); }
  static Reg srli16_2(Reg a) { return _mm_srli_epi16(a, 2); }
  static Reg srai16_8(Reg a) { return _mm_srai_epi16(a, 8); }
  static Reg packus16(Reg a, Reg b) { return _mm_packus_epi16(a, b); }
  static void store_luma(std::uint8_t* out, Reg a, Reg b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  }
  static void store_chroma(std::uint8_t* u, std::uint8_t* v, Reg cu, Reg cv) {
    const Reg bytes = _mm_packus_epi16(cu, cv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(bytes, bytes));
  }
};

}  // namespace

void to_i420_ssse3(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                   std::uint8_t* v) {
  convert_with<Ssse3>(layout, source, stride, width, height, y, u, v);
}

}  // namespace velmora::video
