// SSE4.1 variant of the 16-bit warp: the reference's per-sample expression,
// two doubles at a time, in the same order and with the same roundings (no
// fused operations), so the samples are the reference's.
#include <smmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/x86/simd_file.h"
#include "kernels/x86/warp16_x86.h"
#include "kernels/x86/warp_pairs_sse41.h"

using warp16_detail::Siting;
using warp_detail::Mapping;

namespace {

// Warps a 16-bit YUV frame two output samples at a time: each output column is mapped to a source
// position, its floors and weights are found, and four neighbours are blended in doubles. The
// constants are set once per frame, and the row walk then calls the lambda with the output rows.
// Within a row the order is fixed, since map2 gives the positions that locate2 turns into taps,
// and sample2 reads those taps. Chroma reuses the luma mapping, moved onto its own grid, and one
// set of taps serves both U and V.
struct Consts {
  __m128d c, s, cx, cy, dx, zoom, half, one;
  __m128i low16;
};

// The first `count` (1 or 2) samples of one plane; lanes outside get
// `fill`.
__attribute__((always_inline)) inline void sample2(const Consts& v, const uint16_t* plane,
                                                   int stride, const Taps2& t, int count,
                                                   __m128i max, uint16_t fill, uint16_t* out) {
  if (!t.inside) {
    for (int i = 0; i < count; ++i) out[i] = fill;
    return;
  }
  // Each lane's 32 bits at its floor hold its left and right neighbours.
  uint32_t top[2] = {0, 0}, bottom[2] = {0, 0};
  for (int i = 0; i < count; ++i) {
    // A lane outside keeps its zeros, since its floor is no valid place to read; the blend below
    // replaces its result with the fill.
    if (!(t.inside >> i & 1)) continue;
    // Widening the row before the multiplication keeps a large row offset from overflowing int.
    const uint16_t* r0 = plane + static_cast<ptrdiff_t>(t.y0[i]) * stride + t.x0[i];
    // The copy allows a four-byte load at a two-byte aligned sample. Little-endian order puts the
    // left neighbour low: 100 and 200 load as 0x00C80064, which the mask and the shift separate
    // again.
    memcpy(&top[i], r0, 4);
    memcpy(&bottom[i], r0 + stride, 4);
  }
  const __m128i r0 = _mm_setr_epi32(static_cast<int>(top[0]), static_cast<int>(top[1]), 0, 0);
  const __m128i r1 = _mm_setr_epi32(static_cast<int>(bottom[0]), static_cast<int>(bottom[1]), 0, 0);
  const __m128d p00 = _mm_cvtepi32_pd(_mm_and_si128(r0, v.low16));
  const __m128d p10 = _mm_cvtepi32_pd(_mm_srli_epi32(r0, 16));
  const __m128d p01 = _mm_cvtepi32_pd(_mm_and_si128(r1, v.low16));
  const __m128d p11 = _mm_cvtepi32_pd(_mm_srli_epi32(r1, 16));
  // Floating-point addition is not associative, so regrouping these sums could change a last bit
  // and with it a rounded sample.
  const __m128d value =
      _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(p10, t.w10), _mm_mul_pd(p00, t.w00)),
                            _mm_mul_pd(p01, t.w01)),
                 _mm_mul_pd(p11, t.w11));
  // Inside values are not negative, so adding 0.5 and truncating rounds to nearest with halves
  // going up: 1022.5 becomes 1023.
  const __m128i rounded = _mm_min_epi32(_mm_cvttpd_epi32(_mm_add_pd(value, v.half)), max);
  // The blend chooses byte by byte, so each lane of in32 must be all ones or all zeros.
  const __m128i kept = _mm_blendv_epi8(_mm_set1_epi32(fill), rounded, t.in32);
  const uint32_t both = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi32(kept, kept)));
  out[0] = static_cast<uint16_t>(both);
  // At an odd width the last step has a count of 1, and a second store would land past the row's
  // end.
  if (count == 2) out[1] = static_cast<uint16_t>(both >> 16);
}

}  // namespace

void warp_yuv16_sse41(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                      const WarpTransform& t, double zoom, RowSpan rows) {
  // Copies, so that the sample stores cannot alias the views.
  const ConstYuv16 s = src;
  const Yuv16 d = dst;
  warp16_detail::Frame f;
  if (!warp16_detail::frame_of(d, format, t, zoom, rows, f)) return;
  const Mapping& m = f.m;
  const Siting& cs = f.siting;
  const int width = d.y.width;
  const Consts v{_mm_set1_pd(m.c),  _mm_set1_pd(m.s),  _mm_set1_pd(m.cx),
                 _mm_set1_pd(m.cy), _mm_set1_pd(m.dx), _mm_set1_pd(m.zoom),
                 _mm_set1_pd(0.5),  _mm_set1_pd(1.0),  _mm_set1_epi32(0xFFFF)};
  const __m128d hx = _mm_set1_pd(cs.hx), hy = _mm_set1_pd(cs.hy);
  const __m128d offset = _mm_set1_pd(cs.offset);
  const __m128d scale_x = _mm_set1_pd(cs.scale_x), scale_y = _mm_set1_pd(cs.scale_y);
  const __m128i max = _mm_set1_epi32(f.max);
  const Bounds luma = bounds_of(s.y.width, s.y.height);
  const Bounds chroma = bounds_of(s.u.width, s.u.height);
  // Two columns a step; chroma columns are luma columns 1 << log2_w apart.
  const __m128d two = _mm_set1_pd(2);
  // The high lane comes first in the argument list. With log2_w = 1 the lanes start at luma
  // columns 0 and 2, and each step adds 4.
  const __m128d chroma_first = _mm_set_pd(static_cast<double>(1 << cs.log2_w), 0);
  const __m128d chroma_two = _mm_set1_pd(static_cast<double>(2 << cs.log2_w));
  Taps2 taps;
  warp16_detail::walk_rows(d, f, [&](int y, uint16_t* out_y, uint16_t* out_u, uint16_t* out_v) {
    const double Y = (static_cast<double>(y) - m.cy) * m.zoom - m.dy;
    const __m128d cY = _mm_set1_pd(m.c * Y);
    const __m128d sY = _mm_set1_pd(m.s * Y);
    __m128d sx, sy;
    // Columns are counted in doubles; whole numbers of this size add exactly, so no error builds
    // up along the row.
    __m128d xs = _mm_set_pd(1, 0);
    for (int x = 0; x < width; x += 2, xs = _mm_add_pd(xs, two)) {
      map2(v, xs, cY, sY, sx, sy);
      locate2(v, sx, sy, luma, taps);
      sample2(v, s.y.data, s.y.stride, taps, min_of(2, width - x), max, kLumaFill16, out_y + x);
    }
    // A null out_u marks a row that has luma only.
    if (!out_u) return;
    __m128d js = chroma_first;
    for (int k = 0; k < d.u.width; k += 2, js = _mm_add_pd(js, chroma_two)) {
      map2(v, js, cY, sY, sx, sy);
      const __m128d ux = _mm_mul_pd(_mm_add_pd(sx, hx), scale_x);
      const __m128d uy = _mm_mul_pd(_mm_sub_pd(_mm_add_pd(sy, hy), offset), scale_y);
      // The bounds come from U alone, so V must have the same size. The strides may differ,
      // because the taps keep rows and columns and sample2 applies each plane's own stride.
      locate2(v, ux, uy, chroma, taps);
      const int count = min_of(2, d.u.width - k);
      sample2(v, s.u.data, s.u.stride, taps, count, max, f.fill, out_u + k);
      sample2(v, s.v.data, s.v.stride, taps, count, max, f.fill, out_v + k);
    }
  });
}
