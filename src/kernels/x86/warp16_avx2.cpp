// AVX2 variant of the 16-bit warp: the reference's per-sample expression,
// eight samples at a time in two runs of four doubles, in the same order and
// with the same roundings (no fused operations), so the samples are the
// reference's. Each row pair's two neighbours come in one 32-bit gather.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/x86/simd_file.h"
#include "kernels/x86/warp16_x86.h"

using warp16_detail::Siting;
using warp_detail::Mapping;

namespace {

struct Consts {
  __m256d cx, cy, half, one;
  __m256i low16;
};

struct Bounds {
  __m256i max_x0, max_y0;
  int stride;
  bool any;  // false when the plane is too small for any 2x2 neighbourhood
};

inline Bounds bounds_of(const ConstPlane16& p) {
  return {_mm256_set1_epi32(p.width - 2), _mm256_set1_epi32(p.height - 2), p.stride,
          p.width >= 2 && p.height >= 2};
}

// Whether every sample index of the plane fits the gathers' 32-bit indexes.
inline bool indexable(const ConstPlane16& p) {
  const long long stride = p.stride < 0 ? -static_cast<long long>(p.stride) : p.stride;
  return stride * p.height + p.width <= 0x7FFFFFFFll;
}

// Eight samples' floors as indexes into the plane, their weights, and which
// of them have their 2x2 neighbourhood in the plane.
struct Taps {
  __m256d w00[2], w10[2], w01[2], w11[2];
  __m256i index, inside;
  bool any;
};

// The 2x2 rule on the floors as 32-bit integers: a floor converts exactly
// when it fits, and to 0x80000000 when it does not or is NaN, so one
// unsigned comparison against bound - 2 decides, as the doubles' test does.
__attribute__((always_inline)) inline void locate8(const Consts& v, const __m256d* sx,
                                                   const __m256d* sy, const Bounds& b, Taps& t) {
  t.any = false;
  if (!b.any) return;
  const __m256d flx[2] = {_mm256_floor_pd(sx[0]), _mm256_floor_pd(sx[1])};
  const __m256d fly[2] = {_mm256_floor_pd(sy[0]), _mm256_floor_pd(sy[1])};
  const __m256i x0 = _mm256_set_m128i(_mm256_cvttpd_epi32(flx[1]), _mm256_cvttpd_epi32(flx[0]));
  const __m256i y0 = _mm256_set_m128i(_mm256_cvttpd_epi32(fly[1]), _mm256_cvttpd_epi32(fly[0]));
  t.inside = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(x0, b.max_x0), b.max_x0),
                              _mm256_cmpeq_epi32(_mm256_max_epu32(y0, b.max_y0), b.max_y0));
  t.any = _mm256_movemask_epi8(t.inside) != 0;
  if (!t.any) return;
  t.index = _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(b.stride)), x0);
  for (int h = 0; h < 2; ++h) {
    const __m256d fx = _mm256_sub_pd(sx[h], flx[h]);
    const __m256d fy = _mm256_sub_pd(sy[h], fly[h]);
    const __m256d ax = _mm256_sub_pd(v.one, fx);
    const __m256d ay = _mm256_sub_pd(v.one, fy);
    t.w00[h] = _mm256_mul_pd(ax, ay);
    t.w10[h] = _mm256_mul_pd(fx, ay);
    t.w01[h] = _mm256_mul_pd(ax, fy);
    t.w11[h] = _mm256_mul_pd(fx, fy);
  }
}

__attribute__((always_inline)) inline __m256d lanes_pd(__m256i words, int h) {
  return _mm256_cvtepi32_pd(h ? _mm256_extracti128_si256(words, 1) : _mm256_castsi256_si128(words));
}

inline void store_samples(__m128i samples, int count, uint16_t* out) {
  if (count == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), samples);
    return;
  }
  alignas(16) uint16_t all[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(all), samples);
  for (int i = 0; i < count; ++i) out[i] = all[i];
}

// The first `count` of eight samples of one plane; lanes outside get `fill`.
__attribute__((always_inline)) inline void sample8(const Consts& v, const uint16_t* plane,
                                                   int stride, const Taps& t, int count,
                                                   __m256i max, uint16_t fill, uint16_t* out) {
  if (!t.any) {
    for (int i = 0; i < count; ++i) out[i] = fill;
    return;
  }
  // Each lane's 32 bits at its floor hold its left and right neighbours;
  // lanes outside read nothing.
  const __m256i zero = _mm256_setzero_si256();
  const int* row0 = reinterpret_cast<const int*>(plane);
  const int* row1 = reinterpret_cast<const int*>(plane + stride);
  const __m256i top = _mm256_mask_i32gather_epi32(zero, row0, t.index, t.inside, 2);
  const __m256i bottom = _mm256_mask_i32gather_epi32(zero, row1, t.index, t.inside, 2);
  const __m256i p00 = _mm256_and_si256(top, v.low16), p10 = _mm256_srli_epi32(top, 16);
  const __m256i p01 = _mm256_and_si256(bottom, v.low16), p11 = _mm256_srli_epi32(bottom, 16);
  __m128i r[2];
  for (int h = 0; h < 2; ++h) {
    const __m256d value =
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(lanes_pd(p10, h), t.w10[h]),
                                                  _mm256_mul_pd(lanes_pd(p00, h), t.w00[h])),
                                    _mm256_mul_pd(lanes_pd(p01, h), t.w01[h])),
                      _mm256_mul_pd(lanes_pd(p11, h), t.w11[h]));
    r[h] = _mm256_cvttpd_epi32(_mm256_add_pd(value, v.half));
  }
  const __m256i rounded = _mm256_min_epi32(_mm256_set_m128i(r[1], r[0]), max);
  const __m256i kept = _mm256_blendv_epi8(_mm256_set1_epi32(fill), rounded, t.inside);
  store_samples(_mm_packus_epi32(_mm256_castsi256_si128(kept), _mm256_extracti128_si256(kept, 1)),
                count, out);
}

// Positions of eight consecutive columns from their products c * X and
// s * X and the row's c * Y and s * Y, as the reference sums them.
__attribute__((always_inline)) inline void map8(const Consts& v, const double* cX, const double* sX,
                                                __m256d cY, __m256d sY, __m256d* sx, __m256d* sy) {
  for (int h = 0; h < 2; ++h) {
    sx[h] = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(cX + 4 * h), sY), v.cx);
    sy[h] = _mm256_add_pd(_mm256_sub_pd(cY, _mm256_loadu_pd(sX + 4 * h)), v.cy);
  }
}

// The products c * X and s * X of `count` columns (padded to whole groups),
// column i at luma x = i << log2.
inline void column_products(const Mapping& m, size_t count, int log2, double* cX, double* sX) {
  for (size_t i = 0; i < count; ++i) {
    const double X = (static_cast<double>(i << log2) - m.cx) * m.zoom - m.dx;
    cX[i] = m.c * X;
    sX[i] = m.s * X;
  }
}

}  // namespace

void warp_yuv16_avx2(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                     const WarpTransform& t, double zoom, RowSpan rows) {
  // Copies, so that the sample stores cannot alias the views.
  const ConstYuv16 s = src;
  const Yuv16 d = dst;
  warp16_detail::Frame f;
  if (!warp16_detail::frame_of(d, format, t, zoom, rows, f)) return;
  const Mapping& m = f.m;
  const Siting& cs = f.siting;
  const int width = d.y.width;
  const size_t luma_cols = (static_cast<size_t>(width) + 7) & ~size_t{7};
  const size_t chroma_cols = (static_cast<size_t>(d.u.width > 0 ? d.u.width : 0) + 7) & ~size_t{7};
  double* const columns = warp_detail::warp_thread_scratch(2 * (luma_cols + chroma_cols));
  if (!columns || !indexable(s.y) || !indexable(s.u) || !indexable(s.v)) {
    warp_yuv16_scalar(src, dst, format, t, zoom, rows);
    return;
  }
  double* const cX = columns;
  double* const sX = cX + luma_cols;
  double* const cXc = sX + luma_cols;
  double* const sXc = cXc + chroma_cols;
  column_products(m, luma_cols, 0, cX, sX);
  column_products(m, chroma_cols, cs.log2_w, cXc, sXc);
  const Consts v{_mm256_set1_pd(m.cx), _mm256_set1_pd(m.cy), _mm256_set1_pd(0.5),
                 _mm256_set1_pd(1.0), _mm256_set1_epi32(0xFFFF)};
  const __m256d hx = _mm256_set1_pd(cs.hx), hy = _mm256_set1_pd(cs.hy);
  const __m256d offset = _mm256_set1_pd(cs.offset);
  const __m256d scale_x = _mm256_set1_pd(cs.scale_x), scale_y = _mm256_set1_pd(cs.scale_y);
  const __m256i max = _mm256_set1_epi32(f.max);
  const Bounds luma = bounds_of(s.y);
  const Bounds chroma_u = bounds_of(s.u);
  Taps taps;
  __m256d sx[2], sy[2];
  warp16_detail::walk_rows(d, f, [&](int y, uint16_t* out_y, uint16_t* out_u, uint16_t* out_v) {
    const double Y = (static_cast<double>(y) - m.cy) * m.zoom - m.dy;
    const __m256d cY = _mm256_set1_pd(m.c * Y);
    const __m256d sY = _mm256_set1_pd(m.s * Y);
    for (int x = 0; x < width; x += 8) {
      map8(v, cX + x, sX + x, cY, sY, sx, sy);
      locate8(v, sx, sy, luma, taps);
      sample8(v, s.y.data, s.y.stride, taps, min_of(8, width - x), max, kLumaFill16, out_y + x);
    }
    if (!out_u) return;
    for (int k = 0; k < d.u.width; k += 8) {
      map8(v, cXc + k, sXc + k, cY, sY, sx, sy);
      for (int h = 0; h < 2; ++h) {
        sx[h] = _mm256_mul_pd(_mm256_add_pd(sx[h], hx), scale_x);
        sy[h] = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(sy[h], hy), offset), scale_y);
      }
      // U and V share their size, positions and weights; their strides
      // may differ.
      locate8(v, sx, sy, chroma_u, taps);
      const int count = min_of(8, d.u.width - k);
      sample8(v, s.u.data, s.u.stride, taps, count, max, f.fill, out_u + k);
      if (s.v.stride != s.u.stride && taps.any) {
        Bounds chroma_v = chroma_u;
        chroma_v.stride = s.v.stride;
        locate8(v, sx, sy, chroma_v, taps);
      }
      sample8(v, s.v.data, s.v.stride, taps, count, max, f.fill, out_v + k);
    }
  });
}
