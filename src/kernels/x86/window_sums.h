// Sums over a 3-wide window of up to three rows, as 16-bit lanes: the shared
// first step of the box blur and the sharpen. For the SSE2 and AVX2 kernel
// files only, each compiled for its own instruction set: the functions have
// internal linkage so that no file can end up calling another file's copy
// (an AVX2 copy on a CPU without AVX2).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace {

// For the 16 samples at x of each row: lo gets the sums of samples x .. x+7,
// hi those of x+8 .. x+15, each the sum of columns x-1, x, x+1 over the rows.
inline void window_sums_16(const uint8_t* const* rows, int nrows, int x, __m128i* lo, __m128i* hi) {
  const __m128i zero = _mm_setzero_si128();
  __m128i l = zero, h = zero;
  for (int r = 0; r < nrows; ++r) {
    const uint8_t* p = rows[r] + x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    l = _mm_add_epi16(
        l, _mm_add_epi16(_mm_unpacklo_epi8(a, zero),
                         _mm_add_epi16(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero))));
    h = _mm_add_epi16(
        h, _mm_add_epi16(_mm_unpackhi_epi8(a, zero),
                         _mm_add_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero))));
  }
  *lo = l;
  *hi = h;
}

#ifdef __AVX2__
// The same for 32 samples; lo and hi follow the unpack order within each
// 128-bit lane, which the matching pack restores.
__attribute__((always_inline)) inline void window_sums_32(const uint8_t* const* rows, int nrows,
                                                          int x, __m256i* lo, __m256i* hi) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i l = zero, h = zero;
  for (int r = 0; r < nrows; ++r) {
    const uint8_t* p = rows[r] + x;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    l = _mm256_add_epi16(l, _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero),
                                             _mm256_add_epi16(_mm256_unpacklo_epi8(b, zero),
                                                              _mm256_unpacklo_epi8(c, zero))));
    h = _mm256_add_epi16(h, _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero),
                                             _mm256_add_epi16(_mm256_unpackhi_epi8(b, zero),
                                                              _mm256_unpackhi_epi8(c, zero))));
  }
  *lo = l;
  *hi = h;
}
#endif

}  // namespace
