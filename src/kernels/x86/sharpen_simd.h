// The sharpen's pieces that its SSE2 and AVX2 files share, with internal
// linkage (see kernels/x86/simd_file.h). The vectors work in 16-bit integers with
// an exact replacement for the reference's rounding.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/sharpen.h"
#include "kernels/x86/simd_file.h"
#include "kernels/x86/window_sums.h"

namespace {

// sharpen_delta(L) = trunc(0.6 * L / 9 + 0.5) = trunc((2L + 15) / 30): the
// exact quotient's numerator is odd and its divisor even, so it stays at
// least a thirtieth away from an integer, far beyond the doubles' error,
// and C++'s integer division truncates toward zero as the conversion does.
// The quotient's magnitude is a 16-bit high multiply.
constexpr int kDeltaScale = 2;  // 0.6 / 9 = 2 / 30
constexpr int kDeltaBias = 15;  // the rounding's 0.5 in thirtieths
constexpr int kDeltaDivisor = 30;
constexpr int kLaplaceMax = 8 * 255;
constexpr int kDiv30Mul = 2185;  // ceil(65536 / 30)
constexpr int int_delta(int laplace) {
  const int n = kDeltaScale * laplace + kDeltaBias;
  const int a = n < 0 ? -n : n;
  const int q = (a * kDiv30Mul) >> 16;
  return n < 0 ? -q : q;
}
constexpr bool int_delta_exact() {
  for (int l = -kLaplaceMax; l <= kLaplaceMax; ++l) {
    const int n = kDeltaScale * l + kDeltaBias;
    if (int_delta(l) != sharpen_delta(l) || n / kDeltaDivisor != sharpen_delta(l)) return false;
  }
  return true;
}
static_assert(int_delta_exact(), "integer sharpen delta must match the double formula");

// One sharpened sample with clamped columns, for the edges and the tail.
inline uint8_t unsharp_px(const uint8_t* const* rows, int width, int x) {
  const int c0 = max_of(x - 1, 0);
  const int c1 = min_of(x + 1, width - 1);
  int sum = 0;
  for (int r = 0; r < 3; ++r) sum += rows[r][c0] + rows[r][x] + rows[r][c1];
  const int c = rows[1][x];
  return static_cast<uint8_t>(clamp_of(c + int_delta(9 * c - sum), 0, 255));
}

inline void unsharp_rows(const uint8_t* plane, int height, int stride, int y,
                         const uint8_t** rows) {
  rows[0] = plane + static_cast<ptrdiff_t>(max_of(y - 1, 0)) * stride;
  rows[1] = plane + static_cast<ptrdiff_t>(y) * stride;
  rows[2] = plane + static_cast<ptrdiff_t>(min_of(y + 1, height - 1)) * stride;
}

inline __m128i delta_16(__m128i laplace) {
  const __m128i n = _mm_add_epi16(_mm_mullo_epi16(laplace, _mm_set1_epi16(kDeltaScale)),
                                  _mm_set1_epi16(kDeltaBias));
  const __m128i sign = _mm_srai_epi16(n, 15);
  const __m128i mag = _mm_sub_epi16(_mm_xor_si128(n, sign), sign);
  const __m128i q = _mm_mulhi_epu16(mag, _mm_set1_epi16(kDiv30Mul));
  return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

// 16 interior samples starting at x; reads x - 1 ... x + 16 of each row.
inline void unsharp_16(const uint8_t* const* rows, uint8_t* out, int x) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo, hi;
  window_sums_16(rows, 3, x, &lo, &hi);
  const __m128i mid = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + x));
  const __m128i clo = _mm_unpacklo_epi8(mid, zero);
  const __m128i chi = _mm_unpackhi_epi8(mid, zero);
  const __m128i llo = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(clo, 3), clo), lo);
  const __m128i lhi = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(chi, 3), chi), hi);
  const __m128i q =
      _mm_packus_epi16(_mm_add_epi16(clo, delta_16(llo)), _mm_add_epi16(chi, delta_16(lhi)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), q);
}

}  // namespace
