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

namespace {

// ---------------------------------------------------------------- 8x8 and 16x16 differences

// Two 8-sample rows, r and r + 1, in one register.
inline __m128i two_rows_8(const uint8_t* p, int stride) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
}

inline uint64_t lanes_sum_128(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

inline uint64_t quarter_sad_of(const uint8_t* a, const uint8_t* b, int stride) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < kQuarterBlock; r += 2) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    acc =
        _mm_add_epi64(acc, _mm_sad_epu8(two_rows_8(a + row, stride), two_rows_8(b + row, stride)));
  }
  return lanes_sum_128(acc);
}

// ---------------------------------------------------------------- halving

// The rounded means of the 2x2 squares under 16 bytes of two rows: 8
// results in the low bytes of 16-bit lanes.
inline __m128i halve_16(const uint8_t* top, const uint8_t* bottom) {
  const __m128i mask = _mm_set1_epi16(0x00FF);
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(t, mask), _mm_srli_epi16(t, 8)),
                                    _mm_add_epi16(_mm_and_si128(b, mask), _mm_srli_epi16(b, 8)));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

inline void halve_sample(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int x) {
  out[x] = static_cast<uint8_t>(
      (top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1] + 2) >> 2);
}

// The means of one output row from sample x to its end, 16 at a time, then
// one by one.
inline void halve_row_from(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int x,
                           int width) {
  for (; x + 16 <= width; x += 16) {
    const __m128i lo = halve_16(top + 2 * x, bottom + 2 * x);
    const __m128i hi = halve_16(top + 2 * x + 16, bottom + 2 * x + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
  }
  for (; x < width; ++x) halve_sample(top, bottom, out, x);
}

// ---------------------------------------------------------------- texture

// A block row's 32 samples and the next column's (its own last sample
// repeated at the end, so the last difference is 0), as 16-bit lanes.
struct TextureRow {
  __m128i v[4], next[4];
};

inline TextureRow texture_row(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i last =
      _mm_and_si128(hi, _mm_set_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m128i next_lo = _mm_or_si128(_mm_srli_si128(lo, 1), _mm_slli_si128(hi, 15));
  const __m128i next_hi = _mm_or_si128(_mm_srli_si128(hi, 1), last);
  TextureRow r;
  r.v[0] = _mm_unpacklo_epi8(lo, zero);
  r.v[1] = _mm_unpackhi_epi8(lo, zero);
  r.v[2] = _mm_unpacklo_epi8(hi, zero);
  r.v[3] = _mm_unpackhi_epi8(hi, zero);
  r.next[0] = _mm_unpacklo_epi8(next_lo, zero);
  r.next[1] = _mm_unpackhi_epi8(next_lo, zero);
  r.next[2] = _mm_unpacklo_epi8(next_hi, zero);
  r.next[3] = _mm_unpackhi_epi8(next_hi, zero);
  return r;
}

// The products of one row's differences, summed into 32-bit lanes.
struct TextureSums {
  __m128i xx = _mm_setzero_si128(), yy = _mm_setzero_si128(), xy = _mm_setzero_si128();
};

inline void add_texture_row(const TextureRow& row, const TextureRow& below, TextureSums& s) {
  for (int i = 0; i < 4; ++i) {
    const __m128i gx = _mm_sub_epi16(row.next[i], row.v[i]);
    const __m128i gy = _mm_sub_epi16(below.v[i], row.v[i]);
    s.xx = _mm_add_epi32(s.xx, _mm_madd_epi16(gx, gx));
    s.yy = _mm_add_epi32(s.yy, _mm_madd_epi16(gy, gy));
    s.xy = _mm_add_epi32(s.xy, _mm_madd_epi16(gx, gy));
  }
}

inline int64_t lanes_sum_32(__m128i v) {
  const __m128i two = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i one = _mm_add_epi32(two, _mm_shuffle_epi32(two, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(one);
}

// The block's contrast: sum of |p - m| over its 32 rows, m its rounded mean
// from `sum`.
inline int64_t block_deviation(const uint8_t* block, int stride, uint64_t sum) {
  const int mean =
      static_cast<int>((sum + kBlockSize * kBlockSize / 2) / (kBlockSize * kBlockSize));
  const __m128i m = _mm_set1_epi8(static_cast<char>(mean));
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < kBlockSize; ++r) {
    const __m128i* p = reinterpret_cast<const __m128i*>(block + static_cast<ptrdiff_t>(r) * stride);
    acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128(p), m),
                                           _mm_sad_epu8(_mm_loadu_si128(p + 1), m)));
  }
  return static_cast<int64_t>(lanes_sum_128(acc));
}

}  // namespace
