// The box blur's pieces that its SSE2 and AVX2 files share, with internal
// linkage (see kernels/x86/simd_file.h).
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/motion.h"
#include "kernels/x86/simd_file.h"
#include "kernels/x86/window_sums.h"

namespace {

// floor(s / 9) as a 16-bit high multiply, exact for every blur sum.
constexpr int kDiv9Mul = 7282;
constexpr bool div9_exact() {
  for (int s = 0; s <= 9 * 255; ++s)
    if (((s * kDiv9Mul) >> 16) != s / kBlurDivisor) return false;
  return true;
}
static_assert(div9_exact(), "blur divisor must match integer division by 9");

// One output sample with clamped columns, for the edges and the tail.
inline void blur_sample(const uint8_t* const* rows, int nrows, uint8_t* out, int width, int x) {
  const int c0 = max_of(0, x - 1);
  const int c1 = min_of(width - 1, x + 1);
  int sum = 0;
  for (int r = 0; r < nrows; ++r) sum += rows[r][c0] + rows[r][x] + rows[r][c1];
  out[x] = static_cast<uint8_t>(sum / kBlurDivisor);
}

// 16 interior samples starting at x; reads x - 1 ... x + 16 of each row.
inline void blur_16(const uint8_t* const* rows, int nrows, uint8_t* out, int x) {
  __m128i lo, hi;
  window_sums_16(rows, nrows, x, &lo, &hi);
  const __m128i m = _mm_set1_epi16(kDiv9Mul);
  const __m128i q = _mm_packus_epi16(_mm_mulhi_epu16(lo, m), _mm_mulhi_epu16(hi, m));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), q);
}

// Rows outside the picture are left out, as in the reference.
inline int blur_rows(const uint8_t* src, int stride, int height, int y, const uint8_t** rows) {
  int nrows = 0;
  for (int r = max_of(0, y - 1); r <= min_of(height - 1, y + 1); ++r)
    rows[nrows++] = src + static_cast<ptrdiff_t>(r) * stride;
  return nrows;
}

}  // namespace
