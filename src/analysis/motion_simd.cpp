// SSE2 and AVX2 variants of the estimator's kernels. Integer arithmetic
// throughout, so each variant equals the scalar reference exactly.
#include <algorithm>
#include <cstddef>

#include "analysis/motion_kernels.h"

#if MORVANE_X86_SIMD
#include <immintrin.h>

#include "common/window_sums.h"

namespace {

constexpr int kBlock = 32;

// floor(s / 9) as a 16-bit high multiply, exact for every blur sum.
constexpr int kDiv9Mul = 7282;
// Checks every possible sum at compile time, from 0 to nine samples of 255. 7282 * 9 is 65538,
// just over 65536, so the product errs slightly upwards, too little in this range to reach the
// next whole number: 2295 * 7282 >> 16 is 255, and 2294 gives 254.
constexpr bool div9_exact() {
  for (int s = 0; s <= 9 * 255; ++s)
    if (((s * kDiv9Mul) >> 16) != s / 9) return false;
  return true;
}
static_assert(div9_exact(), "blur divisor must match integer division by 9");

// One output sample with clamped columns, for the edges and the tail.
inline void blur_sample(const uint8_t* const* rows, int nrows, uint8_t* out, int width, int x) {
  // On the first and last column the clamp counts the edge sample twice, so each row still adds
  // three samples; in a picture one sample wide all three are the same.
  const int c0 = std::max(0, x - 1);
  const int c1 = std::min(width - 1, x + 1);
  int sum = 0;
  for (int r = 0; r < nrows; ++r) sum += rows[r][c0] + rows[r][x] + rows[r][c1];
  // The divisor stays 9 when only two rows are given: a flat picture of 90 gives 6 * 90 / 9 = 60
  // on its top row and 90 inside.
  out[x] = static_cast<uint8_t>(sum / 9);
}

// 16 interior samples starting at x; reads x - 1 ... x + 16 of each row.
inline void blur_16(const uint8_t* const* rows, int nrows, uint8_t* out, int x) {
  __m128i lo, hi;
  window_sums_16(rows, nrows, x, &lo, &hi);
  const __m128i m = _mm_set1_epi16(kDiv9Mul);
  // The high multiply keeps the upper 16 bits of each product, which is the shift by 16 that
  // div9_exact checks. Quotients are at most 255, so the pack never saturates.
  const __m128i q = _mm_packus_epi16(_mm_mulhi_epu16(lo, m), _mm_mulhi_epu16(hi, m));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), q);
}

// The target attribute allows AVX2 in this function alone, so only callers already running on an
// AVX2 CPU may reach it.
__attribute__((target("avx2"))) inline void blur_32(const uint8_t* const* rows, int nrows,
                                                    uint8_t* out, int x) {
  __m256i lo, hi;
  window_sums_32(rows, nrows, x, &lo, &hi);
  // Unpack and pack both work within 128-bit lanes, so the order survives.
  const __m256i m = _mm256_set1_epi16(kDiv9Mul);
  const __m256i q = _mm256_packus_epi16(_mm256_mulhi_epu16(lo, m), _mm256_mulhi_epu16(hi, m));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), q);
}

// Rows outside the picture are left out, as in the reference.
inline int blur_rows(const uint8_t* src, int width, int height, int y, const uint8_t** rows) {
  // Row 0 yields rows 0 and 1, an inner row three, and a picture one row high just one; `rows`
  // needs room for three.
  int nrows = 0;
  for (int r = std::max(0, y - 1); r <= std::min(height - 1, y + 1); ++r)
    rows[nrows++] = src + static_cast<ptrdiff_t>(r) * width;
  return nrows;
}

}  // namespace

uint64_t block_sad_sse2(const uint8_t* a, const uint8_t* b, int stride) {
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (int r = 0; r < kBlock; ++r) {
    const __m128i* pa = reinterpret_cast<const __m128i*>(a + static_cast<ptrdiff_t>(r) * stride);
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + static_cast<ptrdiff_t>(r) * stride);
    // Each SAD leaves two 64-bit sums, one per 8 bytes; acc0 gathers the left 16 columns and acc1
    // the right 16. The loads are unaligned because a candidate block may start at any column.
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb)));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1)));
  }
  const __m128i acc = _mm_add_epi64(acc0, acc1);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

__attribute__((target("avx2"))) uint64_t block_sad_avx2(const uint8_t* a, const uint8_t* b,
                                                        int stride) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  // Two rows per pass, the even ones in acc0 and the odd ones in acc1; this relies on kBlock being
  // even.
  for (int r = 0; r < kBlock; r += 2) {
    const uint8_t* ra = a + static_cast<ptrdiff_t>(r) * stride;
    const uint8_t* rb = b + static_cast<ptrdiff_t>(r) * stride;
    acc0 = _mm256_add_epi64(
        acc0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb))));
    acc1 = _mm256_add_epi64(
        acc1, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + stride)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + stride))));
  }
  const __m256i acc = _mm256_add_epi64(acc0, acc1);
  // Folds four 64-bit sums into two, which the return adds together.
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}

// Rows lie exactly `width` bytes apart. `dst` must not overlap `src`, since row y is read again
// for row y + 1 after its output is written.
void boxblur3_sse2(const uint8_t* src, uint8_t* dst, int width, int height) {
  const uint8_t* rows[3];
  for (int y = 0; y < height; ++y) {
    const int nrows = blur_rows(src, width, height, y, rows);
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * width;
    blur_sample(rows, nrows, out, width, 0);
    int x = 1;
    // blur_16 reads up to x + 16, which must not pass the last column. At width 40 it runs at x =
    // 1 and 17, and blur_sample finishes 33 to 39.
    for (; x + 16 <= width - 1; x += 16) blur_16(rows, nrows, out, x);
    for (; x < width; ++x) blur_sample(rows, nrows, out, width, x);
  }
}

__attribute__((target("avx2"))) void boxblur3_avx2(const uint8_t* src, uint8_t* dst, int width,
                                                   int height) {
  const uint8_t* rows[3];
  for (int y = 0; y < height; ++y) {
    const int nrows = blur_rows(src, width, height, y, rows);
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * width;
    blur_sample(rows, nrows, out, width, 0);
    int x = 1;
    for (; x + 32 <= width - 1; x += 32) blur_32(rows, nrows, out, x);
    // Takes at most one step of 16 before the single samples: at width 60, blur_32 covers 1 to 32,
    // blur_16 33 to 48, and blur_sample 49 to 59.
    for (; x + 16 <= width - 1; x += 16) blur_16(rows, nrows, out, x);
    for (; x < width; ++x) blur_sample(rows, nrows, out, width, x);
  }
}

#endif
