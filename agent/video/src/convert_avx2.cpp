// The AVX2 path of the I420 conversion (this file alone is built with -mavx2).
#include <immintrin.h>

#include "convert_kernel.hpp"

namespace velmora::video {
namespace {

struct Avx2 {
  using Reg = __m256i;
  static constexpr std::size_t kPixels = 8;
  static Reg set1(std::int32_t x) { return _mm256_set1_epi32(x); }
  template <class... B>
  static Reg lanes(B... bytes) {
    const __m128i lane = _mm_setr_epi8(static_cast<char>(bytes)...);
    return _mm256_broadcastsi128_si256(lane);
  }
  static Reg load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Reg shuffle(Reg a, Reg mask) { return _mm256_shuffle_epi8(a, mask); }
  static Reg maddubs(Reg a, Reg b) { return _mm256_maddubs_epi16(a, b); }
  static Reg hadd16(Reg a, Reg b) { return _mm256_hadd_epi16(a, b); }
  static Reg add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  static Reg srli16_8(Reg a) { return _mm256_srli_epi16(a, 8); }
  static Reg srli16_2(Reg a) { return _mm256_srli_epi16(a, 2); }
  static Reg srai16_8(Reg a) { return _mm256_srai_epi16(a, 8); }
  static Reg packus16(Reg a, Reg b) { return _mm256_packus_epi16(a, b); }
  // Lane 0 holds pixels 0-3, 8-11 of `a` and 16-19, 24-27 of `b`; lane 1 the others.
  static void store_luma(std::uint8_t* out, Reg a, Reg b) {
    const Reg bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b),
                                                  _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  // Lane 0 holds blocks 0-1, 4-5, 8-9, 12-13; lane 1 the pairs between.
  static void store_chroma(std::uint8_t* u, std::uint8_t* v, Reg cu, Reg cv) {
    const Reg bytes = _mm256_packus_epi16(cu, cv);
    const __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi16(lo, hi));
  }
};

}  // namespace

void to_i420_avx2(PixelLayout layout, const std::uint8_t* source, std::size_t stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                  std::uint8_t* v) {
  convert_with<Avx2>(layout, source, stride, width, height, y, u, v);
}

}  // namespace velmora::video
