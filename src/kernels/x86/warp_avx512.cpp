// AVX-512 variant of the warp: the reference's per-pixel expression, eight
// doubles at a time, in the same order and with the same roundings (no fused
// operations), so the bytes are the reference's. One vector per group of
// eight output samples, and mask registers for the lanes' tests.

// GCC 12's AVX-512 intrinsics start their results from an undefined vector
// and warn about it wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "kernels/x86/warp_simd.h"
#include "kernels/x86/warp_x86.h"

using warp_detail::Mapping;

namespace {

// The bits of the double 2^52. With a sample in its low mantissa byte it is
// 2^52 + sample exactly, so one subtraction turns bytes into doubles.
constexpr long long kTwoPow52Bits = 0x4330000000000000ll;

// How far right of the group's first left neighbour the others may lie: the
// 16-byte window's last two bytes are taken for the conversion to doubles.
constexpr int kReach = 12;

struct Map8 {
  __m512d cx, cy, hx, hy, half, one;
};

__attribute__((always_inline)) inline Map8 map8_of(const Mapping& m) {
  return {_mm512_set1_pd(m.cx), _mm512_set1_pd(m.cy), _mm512_set1_pd(m.hx),
          _mm512_set1_pd(m.hy), _mm512_set1_pd(0.5),  _mm512_set1_pd(1.0)};
}

struct Bounds8 {
  __m256i max_x0, max_y0;
  int max_first;  // last column a 16-byte window may start at
  bool any;       // false when the plane is too small for any 2x2 neighbourhood
};

inline Bounds8 bounds8_of(int bw, int bh) {
  return {_mm256_set1_epi32(bw - 2), _mm256_set1_epi32(bh - 2), bw - 16, bw >= 2 && bh >= 2};
}

// Eight consecutive output samples of one row: their floors, weights, and
// whether all eight come from one 16-byte window of one row pair, or of two
// row pairs a row apart (where a rotation's floors step down).
struct Taps8 {
  __m512d w00, w10, w01, w11;
  // Per lane, a 64-bit shuffle of its left neighbour's byte in the window
  // into a double 2^52 + sample (see window_rows).
  __m512i left;
  __m256i x0, y0;
  __mmask8 inside;  // bit i set when lane i's 2x2 neighbourhood is in the plane
  __mmask8 lower;   // lanes on the pair a row below the group's top row
  bool window;
  int first, row;  // when window: the window's column and top row
};

// The 2x2 rule on the floors as 32-bit integers: a floor converts exactly
// when it fits, and to 0x80000000 when it does not or is NaN, so one
// unsigned comparison against bound - 2 decides, as the doubles' test does.
__attribute__((always_inline)) inline void locate8(const Map8& v, __m512d sx, __m512d sy,
                                                   const Bounds8& b, Taps8& t) {
  t.window = false;
  if (!b.any) {
    t.inside = 0;
    return;
  }
  const __m512d flx = _mm512_roundscale_pd(sx, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512d fly = _mm512_roundscale_pd(sy, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256i x0 = _mm512_cvttpd_epi32(flx);
  const __m256i y0 = _mm512_cvttpd_epi32(fly);
  t.x0 = x0;
  t.y0 = y0;
  t.inside = _mm256_cmple_epu32_mask(x0, b.max_x0) & _mm256_cmple_epu32_mask(y0, b.max_y0);
  const __m512d fx = _mm512_sub_pd(sx, flx);
  const __m512d fy = _mm512_sub_pd(sy, fly);
  const __m512d ax = _mm512_sub_pd(v.one, fx);
  const __m512d ay = _mm512_sub_pd(v.one, fy);
  t.w00 = _mm512_mul_pd(ax, ay);
  t.w10 = _mm512_mul_pd(fx, ay);
  t.w01 = _mm512_mul_pd(ax, fy);
  t.w11 = _mm512_mul_pd(fx, fy);
  if (t.inside != 0xFF) return;
  // The top row is the first or the last lane's: the floors of one row of
  // output move monotonically down or up the source.
  const int first = _mm_cvtsi128_si32(_mm256_castsi256_si128(x0));
  const int y_first = _mm_cvtsi128_si32(_mm256_castsi256_si128(y0));
  const int y_last = _mm256_extract_epi32(y0, 7);
  const int row = min_of(y_first, y_last);
  // Unsigned, so a lane left of the first one or above the row fails too.
  const __m256i d = _mm256_sub_epi32(x0, _mm256_set1_epi32(first));
  const __m256i dy = _mm256_sub_epi32(y0, _mm256_set1_epi32(row));
  const __mmask8 ok = _mm256_cmple_epu32_mask(d, _mm256_set1_epi32(kReach)) &
                      _mm256_cmple_epu32_mask(dy, _mm256_set1_epi32(1));
  t.window = ok == 0xFF && first <= b.max_first;
  t.lower = _mm256_cmpeq_epi32_mask(dy, _mm256_set1_epi32(1));
  t.left = _mm512_or_si512(_mm512_cvtepu32_epi64(d),
                           _mm512_set1_epi64(static_cast<long long>(0x0F0E808080808000ull)));
  t.first = first;
  t.row = row;
}

__attribute__((always_inline)) inline __m128i bilinear8(const Map8& v, __m512d p00, __m512d p10,
                                                        __m512d p01, __m512d p11, const Taps8& t) {
  const __m512d value = _mm512_add_pd(
      _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(p10, t.w10), _mm512_mul_pd(p00, t.w00)),
                    _mm512_mul_pd(p01, t.w01)),
      _mm512_mul_pd(p11, t.w11));
  // Every lane holds 0 to 255, so the truncating narrowing keeps the values.
  return _mm256_cvtepi32_epi8(_mm512_cvttpd_epi32(_mm512_add_pd(value, v.half)));
}

// A 16-byte window of a row in every 128-bit lane, its last two bytes the
// high bytes of 2^52: a lane's shuffle is then the double 2^52 + sample.
__attribute__((always_inline)) inline __m512i window_row(const uint8_t* p) {
  return _mm512_mask_blend_epi16(
      0x80808080u, _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm512_set1_epi64(kTwoPow52Bits));
}

__attribute__((always_inline)) inline __m512d pick8(__m512i row, __m512i idx) {
  return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_shuffle_epi8(row, idx)),
                       _mm512_castsi512_pd(_mm512_set1_epi64(kTwoPow52Bits)));
}

// All eight from the window: two row loads and byte shuffles, three when
// some lanes sit a row lower.
__attribute__((always_inline)) inline void window8(const Map8& v, const uint8_t* plane, int stride,
                                                   const Taps8& t, uint8_t* out) {
  const uint8_t* r0 = plane + static_cast<ptrdiff_t>(t.row) * stride + t.first;
  const __m512i l = t.left;
  const __m512i r = _mm512_add_epi64(l, _mm512_set1_epi64(1));
  const __m512i row0 = window_row(r0);
  const __m512i row1 = window_row(r0 + stride);
  __m512d p00 = pick8(row0, l), p10 = pick8(row0, r);
  __m512d p01 = pick8(row1, l), p11 = pick8(row1, r);
  if (t.lower) {
    // A lane on the lower pair puts row + 2 inside the plane.
    const __m512i row2 = window_row(r0 + 2 * static_cast<ptrdiff_t>(stride));
    p00 = _mm512_mask_blend_pd(t.lower, p00, p01);
    p10 = _mm512_mask_blend_pd(t.lower, p10, p11);
    p01 = _mm512_mask_blend_pd(t.lower, p01, pick8(row2, l));
    p11 = _mm512_mask_blend_pd(t.lower, p11, pick8(row2, r));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bilinear8(v, p00, p10, p01, p11, t));
}

// Up to eight lanes of any kind, sample by sample.
__attribute__((always_inline)) inline void gather8(const Map8& v, const uint8_t* plane, int stride,
                                                   const Taps8& t, int count, uint8_t fill,
                                                   uint8_t* out) {
  const __mmask16 keep = static_cast<__mmask16>((1u << count) - 1);
  if (!(t.inside & keep)) {
    memset(out, fill, static_cast<size_t>(count));
    return;
  }
  alignas(32) int x0[8];
  alignas(32) int y0[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(x0), t.x0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(y0), t.y0);
  ptrdiff_t off[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  lane_offsets(x0, y0, t.inside, stride, count, off);
  alignas(16) uint16_t top[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  alignas(16) uint16_t bottom[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    const uint8_t* r0 = plane + off[i];
    top[i] = static_cast<uint16_t>(pair_at(r0));
    bottom[i] = static_cast<uint16_t>(pair_at(r0 + stride));
  }
  // Each lane's (left, right) pair as a 64-bit integer, then each byte.
  const __m512i a = _mm512_cvtepu16_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(top)));
  const __m512i b = _mm512_cvtepu16_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(bottom)));
  const __m512i low = _mm512_set1_epi64(0xFF);
  const __m512d p00 = _mm512_cvtepi64_pd(_mm512_and_si512(a, low));
  const __m512d p10 = _mm512_cvtepi64_pd(_mm512_srli_epi64(a, 8));
  const __m512d p01 = _mm512_cvtepi64_pd(_mm512_and_si512(b, low));
  const __m512d p11 = _mm512_cvtepi64_pd(_mm512_srli_epi64(b, 8));
  const __m128i values =
      _mm_mask_blend_epi8(static_cast<__mmask16>(t.inside), _mm_set1_epi8(static_cast<char>(fill)),
                          bilinear8(v, p00, p10, p01, p11, t));
  _mm_mask_storeu_epi8(out, keep, values);
}

__attribute__((always_inline)) inline void sample8(const Map8& v, const uint8_t* plane, int stride,
                                                   const Taps8& t, int count, uint8_t fill,
                                                   uint8_t* out) {
  if (t.window && count == 8) {
    window8(v, plane, stride, t, out);
  } else {
    gather8(v, plane, stride, t, count, fill, out);
  }
}

}  // namespace

// Luma rows in groups of eight columns, then on even rows the chroma row in
// groups of eight blocks; every output sample is independent, so the order
// of the reference's walk does not matter, only its arithmetic.
void warp_yuv420_avx512(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom, RowSpan rows) {
  // Copies, so that the byte stores cannot alias the views.
  const ConstYuv420 s = src;
  const Yuv420 d = dst;
  const int width = d.y.width;
  const int height = d.y.height;
  if (width <= 0 || height <= 0) return;
  const Mapping m = warp_detail::make_mapping(t, zoom, width, height);
  const int out_cw = d.u.width;
  ColumnProducts cols;
  if (!column_products(m, width, out_cw, cols)) {
    warp_yuv420_scalar(src, dst, t, zoom, rows);
    return;
  }
  const Map8 v = map8_of(m);
  const Bounds8 luma = bounds8_of(s.y.width, s.y.height);
  const Bounds8 chroma = bounds8_of(s.u.width, s.u.height);
  // Each row goes in runs of kRun groups: first every position, floor and
  // weight, then every sample, so the processor overlaps the groups' chains.
  constexpr int kRun = 8;
  Taps8 taps[kRun];
  const auto luma_row = [&](double cy_row, double sy_row, uint8_t* out_y)
      __attribute__((always_inline)) {
    const __m512d cY = _mm512_set1_pd(cy_row);
    const __m512d sY = _mm512_set1_pd(sy_row);
    for (int x = 0; x < width; x += 8 * kRun) {
      const int groups = min_of(kRun, (width - x + 7) / 8);
      for (int g = 0; g < groups; ++g) {
        const int at = x + 8 * g;
        const __m512d sx = _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(cols.cX + at), sY), v.cx);
        const __m512d sy = _mm512_add_pd(_mm512_sub_pd(cY, _mm512_loadu_pd(cols.sX + at)), v.cy);
        locate8(v, sx, sy, luma, taps[g]);
      }
      for (int g = 0; g < groups; ++g) {
        const int at = x + 8 * g;
        sample8(v, s.y.data, s.y.stride, taps[g], min_of(8, width - at), kLumaFill, out_y + at);
      }
    }
  };
  const auto chroma_row = [&](double cy_row, double sy_row, uint8_t* out_u, uint8_t* out_v)
      __attribute__((always_inline)) {
    const __m512d cY = _mm512_set1_pd(cy_row);
    const __m512d sY = _mm512_set1_pd(sy_row);
    for (int k = 0; k < out_cw; k += 8 * kRun) {
      const int groups = min_of(kRun, (out_cw - k + 7) / 8);
      for (int g = 0; g < groups; ++g) {
        const int at = k + 8 * g;
        const __m512d sx = _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(cols.cXc + at), sY), v.cx);
        const __m512d sy = _mm512_add_pd(_mm512_sub_pd(cY, _mm512_loadu_pd(cols.sXc + at)), v.cy);
        locate8(v, _mm512_mul_pd(_mm512_add_pd(sx, v.hx), v.half),
                _mm512_mul_pd(_mm512_sub_pd(_mm512_add_pd(sy, v.hy), v.half), v.half), chroma,
                taps[g]);
      }
      for (int g = 0; g < groups; ++g) {
        const int at = k + 8 * g;
        const int count = min_of(8, out_cw - at);
        // U and V share their size, position and weights.
        sample8(v, s.u.data, s.u.stride, taps[g], count, kChromaFill, out_u + at);
        sample8(v, s.v.data, s.v.stride, taps[g], count, kChromaFill, out_v + at);
      }
    }
  };
  walk_rows(m, d, rows, luma_row, chroma_row);
}
