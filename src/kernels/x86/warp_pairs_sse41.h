// The steps that the SSE4.1 warps of both depths take for each pair of
// columns: their source positions, the 2x2 rule and the bilinear weights.
// For files compiled for SSE4.1 only, with internal linkage (see
// kernels/x86/simd_file.h).
#pragma once

#include <smmintrin.h>

#include "kernels/x86/simd_file.h"

namespace {

// The 2x2 rule on the floors as 32-bit integers: a floor converts exactly
// when it fits, and to 0x80000000 when it does not or is NaN, so one
// unsigned comparison against bound - 2 decides, as the doubles' test does.
struct Bounds {
  __m128i max_x0, max_y0;
  bool any;  // false when the plane is too small for any 2x2 neighbourhood
};

inline Bounds bounds_of(int bw, int bh) {
  return {_mm_set1_epi32(bw - 2), _mm_set1_epi32(bh - 2), bw >= 2 && bh >= 2};
}

__attribute__((always_inline)) inline __m128i inside_lanes(__m128i x0, __m128i y0,
                                                           const Bounds& b) {
  return _mm_and_si128(_mm_cmpeq_epi32(_mm_max_epu32(x0, b.max_x0), b.max_x0),
                       _mm_cmpeq_epi32(_mm_max_epu32(y0, b.max_y0), b.max_y0));
}

// Two lanes' floors, which of them have their 2x2 neighbourhood in the
// plane (bit i of `inside`, and all of lane i's bits of in32) and their
// weights.
struct Taps2 {
  alignas(16) int x0[4];
  alignas(16) int y0[4];
  int inside;
  __m128i in32;
  __m128d w00, w10, w01, w11;
};

// Source positions of two columns xs of the row whose c * Y and s * Y are
// given, as the reference forms them. V is a variant's per-call constants:
// the mapping's c, s, cx, cy, dx and zoom, and 1.0 as `one`, in both lanes.
template <class V>
__attribute__((always_inline)) inline void map2(const V& v, __m128d xs, __m128d cY, __m128d sY,
                                                __m128d& sx, __m128d& sy) {
  const __m128d X = _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(xs, v.cx), v.zoom), v.dx);
  sx = _mm_add_pd(_mm_add_pd(_mm_mul_pd(v.c, X), sY), v.cx);
  sy = _mm_add_pd(_mm_sub_pd(cY, _mm_mul_pd(v.s, X)), v.cy);
}

template <class V>
__attribute__((always_inline)) inline void locate2(const V& v, __m128d sx, __m128d sy,
                                                   const Bounds& b, Taps2& t) {
  if (!b.any) {
    t.inside = 0;
    return;
  }
  const __m128d flx = _mm_floor_pd(sx);
  const __m128d fly = _mm_floor_pd(sy);
  const __m128i x0 = _mm_cvttpd_epi32(flx);
  const __m128i y0 = _mm_cvttpd_epi32(fly);
  t.in32 = inside_lanes(x0, y0, b);
  t.inside = _mm_movemask_ps(_mm_castsi128_ps(t.in32)) & 3;
  if (!t.inside) return;
  _mm_store_si128(reinterpret_cast<__m128i*>(t.x0), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(t.y0), y0);
  const __m128d fx = _mm_sub_pd(sx, flx);
  const __m128d fy = _mm_sub_pd(sy, fly);
  const __m128d ax = _mm_sub_pd(v.one, fx);
  const __m128d ay = _mm_sub_pd(v.one, fy);
  t.w00 = _mm_mul_pd(ax, ay);
  t.w10 = _mm_mul_pd(fx, ay);
  t.w01 = _mm_mul_pd(ax, fy);
  t.w11 = _mm_mul_pd(fx, fy);
}

}  // namespace
