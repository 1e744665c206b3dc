// The 16-bit sharpen's pieces that its SSE4.1 and AVX2 files share, with
// internal linkage (see kernels/x86/simd_file.h). The vectors work in
// 32-bit integers with an exact replacement for the reference's rounding.
#pragma once

#include <smmintrin.h>

#include <cstddef>
#include <cstdint>

#include "common/plane.h"
#include "kernels/x86/simd_file.h"

namespace {

// sharpen_delta(L) = trunc(0.6 * L / 9 + 0.5) = trunc((2L + 15) / 30), as
// at 8 bits (sharpen_simd.h): the exact quotient stays at least a thirtieth
// away from an integer. With |2L + 15| < 2^21 at 16 bits it converts to a
// float exactly, and the float product with 1/30 errs by less than
// 2^-22 * 2^21 / 30, far below that thirtieth, so its truncation is the
// reference's delta (the tests check every L of the range).
constexpr float kThirtieth = 1.0f / 30;

inline int delta_of(int laplace) { return (2 * laplace + 15) / 30; }

// One sharpened sample with clamped columns, for the edges and the tail.
inline uint16_t unsharp16_px(const uint16_t* const* rows, int width, int x, int max) {
  const int c0 = max_of(x - 1, 0);
  const int c1 = min_of(x + 1, width - 1);
  int sum = 0;
  for (int r = 0; r < 3; ++r) sum += rows[r][c0] + rows[r][x] + rows[r][c1];
  const int c = rows[1][x];
  return static_cast<uint16_t>(clamp_of(c + delta_of(9 * c - sum), 0, max));
}

inline void unsharp16_rows(const uint16_t* plane, int height, int stride, int y,
                           const uint16_t** rows) {
  rows[0] = plane + static_cast<ptrdiff_t>(max_of(y - 1, 0)) * stride;
  rows[1] = plane + static_cast<ptrdiff_t>(y) * stride;
  rows[2] = plane + static_cast<ptrdiff_t>(min_of(y + 1, height - 1)) * stride;
}

// The row walk of both variants: each row's first sample and what the
// interior steps leave by the sample rule, the interior by `interior(rows,
// o, x, max)`, which returns the first column it did not do.
template <typename Interior>
__attribute__((always_inline)) inline void unsharp16_walk(const ConstPlane16& in,
                                                          const Plane16& out, int depth,
                                                          RowSpan span, Interior interior) {
  const int width = in.width;
  const int max = max_sample_of(depth);
  const uint16_t* rows[3];
  for (int y = max_of(span.first, 0); y < min_of(span.end, in.height); ++y) {
    unsharp16_rows(in.data, in.height, in.stride, y, rows);
    uint16_t* o = out.data + static_cast<ptrdiff_t>(y) * out.stride;
    o[0] = unsharp16_px(rows, width, 0, max);
    for (int x = interior(rows, o, width, max); x < width; ++x)
      o[x] = unsharp16_px(rows, width, x, max);
  }
}

inline __m128i load8(const uint16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// c + delta(9c - sum) for four 32-bit lanes, unclamped.
inline __m128i sharpened4(__m128i c, __m128i sum) {
  const __m128i laplace = _mm_sub_epi32(_mm_add_epi32(_mm_slli_epi32(c, 3), c), sum);
  const __m128i n = _mm_add_epi32(_mm_add_epi32(laplace, laplace), _mm_set1_epi32(15));
  return _mm_add_epi32(c,
                       _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(n), _mm_set1_ps(kThirtieth))));
}

// 8 interior samples starting at x; reads x - 1 ... x + 8 of each row.
inline void unsharp16_8(const uint16_t* const* rows, uint16_t* out, int x, __m128i max) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = zero, hi = zero;
  for (int r = 0; r < 3; ++r)
    for (int d = -1; d <= 1; ++d) {
      const __m128i v = load8(rows[r] + x + d);
      lo = _mm_add_epi32(lo, _mm_cvtepu16_epi32(v));
      hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(v, zero));
    }
  const __m128i mid = load8(rows[1] + x);
  // The pack saturates below 0 and above 65535; the minimum takes the rest.
  const __m128i packed = _mm_packus_epi32(sharpened4(_mm_cvtepu16_epi32(mid), lo),
                                          sharpened4(_mm_unpackhi_epi16(mid, zero), hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_min_epu16(packed, max));
}

}  // namespace
