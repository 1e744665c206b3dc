// SSE4.1 variant of the warp: the reference's per-pixel expression, two
// doubles at a time, in the same order and with the same roundings (no fused
// operations), so the bytes are the reference's.
#include <smmintrin.h>

#include <cstddef>
#include <cstring>

#include "kernels/x86/warp_pairs_sse41.h"
#include "kernels/x86/warp_simd.h"
#include "kernels/x86/warp_x86.h"

using warp_detail::Mapping;

namespace {

// Writes the low `count` bytes of `packed`, lowest first, and touches nothing past out[count - 1],
// so a row's last odd pixel stays within its row. `count` may be at most 4, as only 32 bits are
// taken out.
inline void store_bytes(__m128i packed, int count, uint8_t* out) {
  const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
  if (count == 4) {
    memcpy(out, &bytes, 4);
    return;
  }
  for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(bytes >> (8 * i));
}

// The mapping's constants, each repeated in both lanes. There is no dy: walk_rows has already
// subtracted it before forming the row's c * Y and s * Y.
struct Map2 {
  __m128d c, s, cx, cy, dx, zoom, hx, hy, half, one;
};

// The initialisers are positional, so their order must follow the fields of Map2.
__attribute__((always_inline)) inline Map2 map2_of(const Mapping& m) {
  return {_mm_set1_pd(m.c),  _mm_set1_pd(m.s),    _mm_set1_pd(m.cx), _mm_set1_pd(m.cy),
          _mm_set1_pd(m.dx), _mm_set1_pd(m.zoom), _mm_set1_pd(m.hx), _mm_set1_pd(m.hy),
          _mm_set1_pd(0.5),  _mm_set1_pd(1.0)};
}

// An index of -1 in `order` yields a zero byte, so each chosen byte becomes a 32-bit integer from
// 0 to 255, which a double holds exactly.
__attribute__((always_inline)) inline __m128d lane_values2(__m128i bytes, __m128i order) {
  return _mm_cvtepi32_pd(_mm_shuffle_epi8(bytes, order));
}

__attribute__((always_inline)) inline void sample2(const Map2& v, const uint8_t* plane, int stride,
                                                   const Taps2& t, int count, uint8_t fill,
                                                   uint8_t* out) {
  // This return must precede the loads: with no inside lane the plane may be smaller than 2 x 2.
  if (!t.inside) {
    memset(out, fill, static_cast<size_t>(count));
    return;
  }
  ptrdiff_t off[2] = {0, 0};
  lane_offsets(t.x0, t.y0, t.inside, stride, count, off);
  uint64_t both = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* r0 = plane + off[i];
    // Lane 0 shifts by 0 and 32, lane 1 by 16 and 48. With a count of 1, lane 1 stays zero and is
    // never stored.
    both |= pair_at(r0) << (16 * i) | pair_at(r0 + stride) << (32 + 16 * i);
  }
  // Bytes: p00 p10 of lanes 0 and 1, then p01 p11 of lanes 0 and 1.
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(both));
  const __m128d p00 = lane_values2(
      bytes, _mm_setr_epi8(0, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128d p10 = lane_values2(
      bytes, _mm_setr_epi8(1, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128d p01 = lane_values2(
      bytes, _mm_setr_epi8(4, -1, -1, -1, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128d p11 = lane_values2(
      bytes, _mm_setr_epi8(5, -1, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  // Floating-point addition is not associative, so the order p10, p00, p01, p11 has to stay for
  // the bytes to match.
  const __m128d value =
      _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(p10, t.w10), _mm_mul_pd(p00, t.w00)),
                            _mm_mul_pd(p01, t.w01)),
                 _mm_mul_pd(p11, t.w11));
  // Adding a half and truncating rounds to nearest, as 99.5 gives 100. Lanes outside the mask take
  // the fill instead.
  const __m128i r =
      _mm_blendv_epi8(_mm_set1_epi32(fill), _mm_cvttpd_epi32(_mm_add_pd(value, v.half)), t.in32);
  const __m128i r16 = _mm_packus_epi32(r, r);
  store_bytes(_mm_packus_epi16(r16, r16), count, out);
}

}  // namespace

void warp_yuv420_sse41(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                       double zoom, RowSpan rows) {
  // Copies, so that the byte stores cannot alias the views.
  const ConstYuv420 s = src;
  const Yuv420 d = dst;
  const int width = d.y.width;
  const int height = d.y.height;
  if (width <= 0 || height <= 0) return;
  const Mapping m = warp_detail::make_mapping(t, zoom, width, height);
  const Map2 v = map2_of(m);
  const Bounds luma = bounds_of(s.y.width, s.y.height);
  const Bounds chroma = bounds_of(s.u.width, s.u.height);
  // _mm_set_pd takes the high lane first, so the lanes hold columns 0 and 1.
  const __m128d steps = _mm_set_pd(1, 0);
  const __m128d chroma_steps = _mm_set_pd(2, 0);
  const __m128d two = _mm_set1_pd(2);
  const __m128d four = _mm_set1_pd(4);
  const int out_cw = d.u.width;
  Taps2 taps;
  const auto luma_row = [&](double cy_row, double sy_row, uint8_t* out_y)
      __attribute__((always_inline)) {
    const __m128d cY = _mm_set1_pd(cy_row);
    const __m128d sY = _mm_set1_pd(sy_row);
    __m128d sx, sy;
    __m128d xs = steps;
    // The columns are small whole numbers, exact in a double, so repeated adding does not drift.
    // At width 5 the last step has x = 4 and stores one byte.
    for (int x = 0; x < width; x += 2, xs = _mm_add_pd(xs, two)) {
      map2(v, xs, cY, sY, sx, sy);
      locate2(v, sx, sy, luma, taps);
      sample2(v, s.y.data, s.y.stride, taps, min_of(2, width - x), kLumaFill, out_y + x);
    }
  };
  const auto chroma_row = [&](double cy_row, double sy_row, uint8_t* out_u, uint8_t* out_v)
      __attribute__((always_inline)) {
    const __m128d cY = _mm_set1_pd(cy_row);
    const __m128d sY = _mm_set1_pd(sy_row);
    __m128d sx, sy;
    __m128d js = chroma_steps;
    for (int k = 0; k < out_cw; k += 2, js = _mm_add_pd(js, four)) {
      map2(v, js, cY, sY, sx, sy);
      const __m128d ux = _mm_mul_pd(_mm_add_pd(sx, v.hx), v.half);
      // The half comes off before the halving, vertically only: sy + hy = 10.5 gives chroma row 5.
      const __m128d uy = _mm_mul_pd(_mm_sub_pd(_mm_add_pd(sy, v.hy), v.half), v.half);
      locate2(v, ux, uy, chroma, taps);
      const int count = min_of(2, out_cw - k);
      // Both planes use the same taps, located within U's bounds, so V must be at least as large
      // as U.
      sample2(v, s.u.data, s.u.stride, taps, count, kChromaFill, out_u + k);
      sample2(v, s.v.data, s.v.stride, taps, count, kChromaFill, out_v + k);
    }
  };
  walk_rows(m, d, rows, luma_row, chroma_row);
}
