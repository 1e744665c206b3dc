// AVX2 variant of the 16-bit sharpen: 16 samples at a time, 8 for what is
// left.
#include <immintrin.h>

#include <cstddef>

#include "kernels/x86/sharpen16_simd.h"
#include "kernels/x86/sharpen16_x86.h"

namespace {

// Sharpens rows of 16-bit samples over a 3x3 window: the nine samples are summed in 32-bit lanes,
// nine times the centre minus that sum is scaled by 1/30 in float, and the truncated result is
// added to the centre. The shared walk supplies three row pointers for each row and calls the
// lambda, which takes 16-sample and then 8-sample steps and returns the column where the scalar
// rule carries on.
__attribute__((always_inline)) inline __m256i sharpened8(__m256i c, __m256i sum) {
  const __m256i laplace = _mm256_sub_epi32(_mm256_add_epi32(_mm256_slli_epi32(c, 3), c), sum);
  const __m256i n = _mm256_add_epi32(_mm256_add_epi32(laplace, laplace), _mm256_set1_epi32(15));
  return _mm256_add_epi32(
      c, _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(kThirtieth))));
}

// 16 interior samples starting at x; reads x - 1 ... x + 16 of each row.
__attribute__((always_inline)) inline void unsharp16_16(const uint16_t* const* rows, uint16_t* out,
                                                        int x, __m256i max) {
  __m256i lo = _mm256_setzero_si256(), hi = lo;
  for (int r = 0; r < 3; ++r)
    for (int d = -1; d <= 1; ++d) {
      const uint16_t* p = rows[r] + x + d;
      lo = _mm256_add_epi32(lo, _mm256_cvtepu16_epi32(load8(p)));
      // Nine samples can add up to 9 * 65535 = 589815, so each half is widened to 32 bits before
      // adding.
      hi = _mm256_add_epi32(hi, _mm256_cvtepu16_epi32(load8(p + 8)));
    }
  const __m256i clo = _mm256_cvtepu16_epi32(load8(rows[1] + x));
  const __m256i chi = _mm256_cvtepu16_epi32(load8(rows[1] + x + 8));
  // The pack works within 128-bit lanes; the permutation restores the order.
  const __m256i packed =
      _mm256_permute4x64_epi64(_mm256_packus_epi32(sharpened8(clo, lo), sharpened8(chi, hi)), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_min_epu16(packed, max));
}

}  // namespace

void unsharp_y16_avx2(const ConstPlane16& in, const Plane16& out, int depth, RowSpan span) {
  unsharp16_walk(in, out, depth, span,
                 [](const uint16_t* const* rows, uint16_t* o, int width, int max) {
                   // At depth 16 the cast turns 65535 into -1, but the lanes still hold 0xFFFF,
                   // which the unsigned minimum reads as 65535.
                   const __m256i max16 = _mm256_set1_epi16(static_cast<short>(max));
                   int x = 1;
                   // Column x + 16 is read, so it may not pass width - 1: at width 18 one step
                   // does columns 1 to 16 and leaves 17 to the walk.
                   for (; x + 16 <= width - 1; x += 16) unsharp16_16(rows, o, x, max16);
                   for (; x + 8 <= width - 1; x += 8)
                     unsharp16_8(rows, o, x, _mm256_castsi256_si128(max16));
                   return x;
                 });
}
