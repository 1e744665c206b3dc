// AVX2 variant of the warp: the reference's per-pixel expression, four
// doubles at a time, in the same order and with the same roundings (no fused
// operations), so the bytes are the reference's.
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

struct Map4 {
  __m256d cx, cy, hx, hy, half, one;
};

__attribute__((always_inline)) inline Map4 map4_of(const Mapping& m) {
  return {_mm256_set1_pd(m.cx), _mm256_set1_pd(m.cy), _mm256_set1_pd(m.hx),
          _mm256_set1_pd(m.hy), _mm256_set1_pd(0.5),  _mm256_set1_pd(1.0)};
}

// The mapping of four output columns of one row, from the column products
// and the row's cY = c * Y and sY = s * Y.
__attribute__((always_inline)) inline void map4(const Map4& v, __m256d cX, __m256d sX, __m256d cY,
                                                __m256d sY, __m256d& sx, __m256d& sy) {
  sx = _mm256_add_pd(_mm256_add_pd(cX, sY), v.cx);
  sy = _mm256_add_pd(_mm256_sub_pd(cY, sX), v.cy);
}

// Eight consecutive output samples of one row: their floors, weights, and
// whether all eight come from one 16-byte window of one row pair.
// How far right of the group's first left neighbour the others may lie: the
// window's last two bytes are taken for the conversion to doubles.
constexpr int kReach = 12;

struct Taps8 {
  __m256d w00[2], w10[2], w01[2], w11[2];
  // Per lane, a 64-bit shuffle of its left neighbour's byte in the window
  // into a double 2^52 + sample (see window8); lanes 0-3, then 4-7.
  __m256i left[2];
  alignas(32) int x0[8];
  alignas(32) int y0[8];
  int inside;  // bit i set when lane i's 2x2 neighbourhood is in the plane
  bool window;
  // When window: where it starts in each of the (at most two) planes sampled.
  ptrdiff_t start[2];
};

struct Bounds8 {
  __m256i max_x0, max_y0;
  int max_first;  // last column a 16-byte window may start at
  bool any;       // false when the plane is too small for any 2x2 neighbourhood
};

inline Bounds8 bounds8_of(int bw, int bh) {
  return {_mm256_set1_epi32(bw - 2), _mm256_set1_epi32(bh - 2), bw - 16, bw >= 2 && bh >= 2};
}

// The 2x2 rule on the floors as 32-bit integers: a floor converts exactly
// when it fits, and to 0x80000000 when it does not or is NaN, so one
// unsigned comparison against bound - 2 decides, as the doubles' test does.
__attribute__((always_inline)) inline void locate8(const Map4& v, __m256d sxa, __m256d sya,
                                                   __m256d sxb, __m256d syb, const Bounds8& b,
                                                   int stride0, int stride1, Taps8& t) {
  if (!b.any) {
    t.inside = 0;
    t.window = false;
    return;
  }
  const __m256d flxa = _mm256_floor_pd(sxa), flxb = _mm256_floor_pd(sxb);
  const __m256d flya = _mm256_floor_pd(sya), flyb = _mm256_floor_pd(syb);
  const __m256i x0 = _mm256_set_m128i(_mm256_cvttpd_epi32(flxb), _mm256_cvttpd_epi32(flxa));
  const __m256i y0 = _mm256_set_m128i(_mm256_cvttpd_epi32(flyb), _mm256_cvttpd_epi32(flya));
  const __m256i in = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(x0, b.max_x0), b.max_x0),
                                      _mm256_cmpeq_epi32(_mm256_max_epu32(y0, b.max_y0), b.max_y0));
  t.inside = _mm256_movemask_ps(_mm256_castsi256_ps(in));
  _mm256_store_si256(reinterpret_cast<__m256i*>(t.x0), x0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(t.y0), y0);
  const __m256d fxa = _mm256_sub_pd(sxa, flxa), fxb = _mm256_sub_pd(sxb, flxb);
  const __m256d fya = _mm256_sub_pd(sya, flya), fyb = _mm256_sub_pd(syb, flyb);
  const __m256d axa = _mm256_sub_pd(v.one, fxa), axb = _mm256_sub_pd(v.one, fxb);
  const __m256d aya = _mm256_sub_pd(v.one, fya), ayb = _mm256_sub_pd(v.one, fyb);
  t.w00[0] = _mm256_mul_pd(axa, aya);
  t.w10[0] = _mm256_mul_pd(fxa, aya);
  t.w01[0] = _mm256_mul_pd(axa, fya);
  t.w11[0] = _mm256_mul_pd(fxa, fya);
  t.w00[1] = _mm256_mul_pd(axb, ayb);
  t.w10[1] = _mm256_mul_pd(fxb, ayb);
  t.w01[1] = _mm256_mul_pd(axb, fyb);
  t.w11[1] = _mm256_mul_pd(fxb, fyb);
  // Unsigned, so a lane left of the first one fails too.
  const __m256i d = _mm256_sub_epi32(x0, _mm256_broadcastd_epi32(_mm256_castsi256_si128(x0)));
  const __m256i reach = _mm256_set1_epi32(kReach);
  const __m256i ok =
      _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(d, reach), reach),
                       _mm256_cmpeq_epi32(y0, _mm256_broadcastd_epi32(_mm256_castsi256_si128(y0))));
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x0F0E808080808000ull));
  t.left[0] = _mm256_or_si256(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(d)), bits);
  t.left[1] = _mm256_or_si256(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(d, 1)), bits);
  const int first = _mm_cvtsi128_si32(_mm256_castsi256_si128(x0));
  const int row = _mm_cvtsi128_si32(_mm256_castsi256_si128(y0));
  t.window = t.inside == 0xFF && _mm256_movemask_epi8(ok) == -1 && first <= b.max_first;
  t.start[0] = static_cast<ptrdiff_t>(row) * stride0 + first;
  t.start[1] = static_cast<ptrdiff_t>(row) * stride1 + first;
}

__attribute__((always_inline)) inline __m256d bilinear4(const Map4& v, __m256d p00, __m256d p10,
                                                        __m256d p01, __m256d p11, const Taps8& t,
                                                        int h) {
  const __m256d value = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(p10, t.w10[h]), _mm256_mul_pd(p00, t.w00[h])),
                    _mm256_mul_pd(p01, t.w01[h])),
      _mm256_mul_pd(p11, t.w11[h]));
  return _mm256_add_pd(value, v.half);
}

// All eight from the window: two loads and byte shuffles.
__attribute__((always_inline)) inline __m128i window4(const Map4& v, __m256i row0, __m256i row1,
                                                      const Taps8& t, int h) {
  const __m256d bias = _mm256_castsi256_pd(_mm256_set1_epi64x(kTwoPow52Bits));
  const __m256i l = t.left[h];
  const __m256i r = _mm256_add_epi64(l, _mm256_set1_epi64x(1));
  const __m256d p00 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_shuffle_epi8(row0, l)), bias);
  const __m256d p10 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_shuffle_epi8(row0, r)), bias);
  const __m256d p01 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_shuffle_epi8(row1, l)), bias);
  const __m256d p11 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_shuffle_epi8(row1, r)), bias);
  return _mm256_cvttpd_epi32(bilinear4(v, p00, p10, p01, p11, t, h));
}

// All eight from the window of plane `which`: two loads and byte shuffles.
__attribute__((always_inline)) inline void window8(const Map4& v, const uint8_t* plane, int stride,
                                                   const Taps8& t, int which, uint8_t* out) {
  const uint8_t* r0 = plane + t.start[which];
  // Both halves hold the window, whose last two bytes become the high
  // bytes of 2^52: a lane's shuffle is then the double 2^52 + sample, and
  // one exact subtraction gives the sample.
  const __m256i high = _mm256_set1_epi64x(kTwoPow52Bits);
  const __m256i row0 = _mm256_blend_epi16(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0))), high,
      0x80);
  const __m256i row1 = _mm256_blend_epi16(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + stride))),
      high, 0x80);
  const __m128i va = window4(v, row0, row1, t, 0);
  const __m128i vb = window4(v, row0, row1, t, 1);
  // Every lane holds 0 to 255, so the saturating packs keep the values.
  const __m128i words = _mm_packus_epi32(va, vb);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

__attribute__((always_inline)) inline __m256d lane_values(__m128i bytes, __m128i order) {
  return _mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, order));
}

// Up to four lanes (half h) of any kind, sample by sample.
__attribute__((always_inline)) inline void gather4(const Map4& v, const uint8_t* plane, int stride,
                                                   const Taps8& t, int h, int count, uint8_t fill,
                                                   uint8_t* out) {
  const int inside = t.inside >> (4 * h) & 0xF;
  if (!inside) {
    memset(out, fill, static_cast<size_t>(count));
    return;
  }
  ptrdiff_t off[4] = {0, 0, 0, 0};
  lane_offsets(t.x0 + 4 * h, t.y0 + 4 * h, inside, stride, count, off);
  uint64_t top = 0, bottom = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* r0 = plane + off[i];
    top |= pair_at(r0) << (16 * i);
    bottom |= pair_at(r0 + stride) << (16 * i);
  }
  // Bytes: p00 p10 of lanes 0..3, then p01 p11 of lanes 0..3.
  const __m128i bytes = _mm_set_epi64x(static_cast<long long>(bottom), static_cast<long long>(top));
  const __m256d p00 =
      lane_values(bytes, _mm_setr_epi8(0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6, -1, -1, -1));
  const __m256d p10 =
      lane_values(bytes, _mm_setr_epi8(1, -1, -1, -1, 3, -1, -1, -1, 5, -1, -1, -1, 7, -1, -1, -1));
  const __m256d p01 = lane_values(
      bytes, _mm_setr_epi8(8, -1, -1, -1, 10, -1, -1, -1, 12, -1, -1, -1, 14, -1, -1, -1));
  const __m256d p11 = lane_values(
      bytes, _mm_setr_epi8(9, -1, -1, -1, 11, -1, -1, -1, 13, -1, -1, -1, 15, -1, -1, -1));
  alignas(16) int r[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(r),
                  _mm256_cvttpd_epi32(bilinear4(v, p00, p10, p01, p11, t, h)));
  for (int i = 0; i < count; ++i) out[i] = (inside >> i & 1) ? static_cast<uint8_t>(r[i]) : fill;
}

__attribute__((always_inline)) inline __m256d pick4(__m256i a, __m256i b, __m256i idx,
                                                    __m256i from_b, __m256d bias) {
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_blendv_epi8(_mm256_shuffle_epi8(a, idx),
                                                              _mm256_shuffle_epi8(b, idx), from_b)),
                       bias);
}

// Four lanes as window4, where a lane takes rows row1 and row2 instead when
// its 64-bit lower mask is set.
__attribute__((always_inline)) inline __m128i split4(const Map4& v, __m256i row0, __m256i row1,
                                                     __m256i row2, __m256i lower, const Taps8& t,
                                                     int h) {
  const __m256d bias = _mm256_castsi256_pd(_mm256_set1_epi64x(kTwoPow52Bits));
  const __m256i l = t.left[h];
  const __m256i r = _mm256_add_epi64(l, _mm256_set1_epi64x(1));
  return _mm256_cvttpd_epi32(
      bilinear4(v, pick4(row0, row1, l, lower, bias), pick4(row0, row1, r, lower, bias),
                pick4(row1, row2, l, lower, bias), pick4(row1, row2, r, lower, bias), t, h));
}

// Eight inside lanes within one window but on two row pairs, where a
// rotation's floors step down a row: three row loads. False when they are
// not so.
__attribute__((always_inline)) inline bool split8(const Map4& v, const uint8_t* plane, int stride,
                                                  int max_first, const Taps8& t, uint8_t* out) {
  // t.left counts from the first lane's floor.
  const int first = t.x0[0];
  if (first > max_first) return false;
  const int row = min_of(t.y0[0], t.y0[7]);
  const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.x0));
  const __m256i y0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.y0));
  const __m256i d = _mm256_sub_epi32(x0, _mm256_set1_epi32(first));
  const __m256i dy = _mm256_sub_epi32(y0, _mm256_set1_epi32(row));
  const __m256i reach = _mm256_set1_epi32(kReach);
  const __m256i one = _mm256_set1_epi32(1);
  // Unsigned, so a lane left of the first one or above the row fails too.
  const __m256i ok = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(d, reach), reach),
                                      _mm256_cmpeq_epi32(_mm256_max_epu32(dy, one), one));
  const __m256i lower = _mm256_cmpeq_epi32(dy, one);
  // A lane on the lower pair puts row + 2 inside the plane.
  if (_mm256_movemask_epi8(ok) != -1 || _mm256_movemask_epi8(lower) == 0) return false;
  const uint8_t* r0 = plane + static_cast<ptrdiff_t>(row) * stride + first;
  const __m256i high = _mm256_set1_epi64x(kTwoPow52Bits);
  __m256i rows[3];
  for (int i = 0; i < 3; ++i)
    rows[i] = _mm256_blend_epi16(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(r0 + i * static_cast<ptrdiff_t>(stride)))),
        high, 0x80);
  const __m128i va = split4(v, rows[0], rows[1], rows[2],
                            _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lower)), t, 0);
  const __m128i vb = split4(v, rows[0], rows[1], rows[2],
                            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lower, 1)), t, 1);
  const __m128i words = _mm_packus_epi32(va, vb);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
  return true;
}

__attribute__((always_inline)) inline void sample8(const Map4& v, const uint8_t* plane, int stride,
                                                   int max_first, const Taps8& t, int which,
                                                   int count, uint8_t fill, uint8_t* out) {
  if (t.window && count == 8) {
    window8(v, plane, stride, t, which, out);
  } else if (t.inside == 0xFF && count == 8 && split8(v, plane, stride, max_first, t, out)) {
  } else if (!t.inside) {
    memset(out, fill, static_cast<size_t>(count));
  } else {
    gather4(v, plane, stride, t, 0, min_of(4, count), fill, out);
    if (count > 4) gather4(v, plane, stride, t, 1, count - 4, fill, out + 4);
  }
}

}  // namespace

// Luma rows in groups of eight columns, then on even rows the chroma row in
// groups of eight blocks; every output sample is independent, so the order
// of the reference's walk does not matter, only its arithmetic.
void warp_yuv420_avx2(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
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
  const double* const cX = cols.cX;
  const double* const sX = cols.sX;
  const double* const cXc = cols.cXc;
  const double* const sXc = cols.sXc;
  const Map4 v = map4_of(m);
  const Bounds8 luma = bounds8_of(s.y.width, s.y.height);
  const Bounds8 chroma = bounds8_of(s.u.width, s.u.height);
  // Each row goes in runs of kRun groups: first every position, then every
  // floor and weight, then every sample. Three short dependency chains per
  // group instead of one long one let the processor overlap many more
  // groups.
  constexpr int kRun = 8;
  Taps8 taps[kRun];
  __m256d pos[kRun][4];
  const auto luma_row = [&](double cy_row, double sy_row, uint8_t* out_y)
      __attribute__((always_inline)) {
    const __m256d cY = _mm256_set1_pd(cy_row);
    const __m256d sY = _mm256_set1_pd(sy_row);
    for (int x = 0; x < width; x += 8 * kRun) {
      const int groups = min_of(kRun, (width - x + 7) / 8);
      for (int g = 0; g < groups; ++g) {
        const int at = x + 8 * g;
        map4(v, _mm256_loadu_pd(cX + at), _mm256_loadu_pd(sX + at), cY, sY, pos[g][0], pos[g][1]);
        map4(v, _mm256_loadu_pd(cX + at + 4), _mm256_loadu_pd(sX + at + 4), cY, sY, pos[g][2],
             pos[g][3]);
      }
      for (int g = 0; g < groups; ++g)
        locate8(v, pos[g][0], pos[g][1], pos[g][2], pos[g][3], luma, s.y.stride, s.y.stride,
                taps[g]);
      for (int g = 0; g < groups; ++g) {
        const int at = x + 8 * g;
        sample8(v, s.y.data, s.y.stride, luma.max_first, taps[g], 0, min_of(8, width - at),
                kLumaFill, out_y + at);
      }
    }
  };
  const auto chroma_row = [&](double cy_row, double sy_row, uint8_t* out_u, uint8_t* out_v)
      __attribute__((always_inline)) {
    const __m256d cY = _mm256_set1_pd(cy_row);
    const __m256d sY = _mm256_set1_pd(sy_row);
    for (int k = 0; k < out_cw; k += 8 * kRun) {
      const int groups = min_of(kRun, (out_cw - k + 7) / 8);
      for (int g = 0; g < groups; ++g) {
        const int at = k + 8 * g;
        __m256d sxa, sya, sxb, syb;
        map4(v, _mm256_loadu_pd(cXc + at), _mm256_loadu_pd(sXc + at), cY, sY, sxa, sya);
        map4(v, _mm256_loadu_pd(cXc + at + 4), _mm256_loadu_pd(sXc + at + 4), cY, sY, sxb, syb);
        pos[g][0] = _mm256_mul_pd(_mm256_add_pd(sxa, v.hx), v.half);
        pos[g][1] = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(sya, v.hy), v.half), v.half);
        pos[g][2] = _mm256_mul_pd(_mm256_add_pd(sxb, v.hx), v.half);
        pos[g][3] = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(syb, v.hy), v.half), v.half);
      }
      for (int g = 0; g < groups; ++g)
        locate8(v, pos[g][0], pos[g][1], pos[g][2], pos[g][3], chroma, s.u.stride, s.v.stride,
                taps[g]);
      for (int g = 0; g < groups; ++g) {
        const int at = k + 8 * g;
        const int count = min_of(8, out_cw - at);
        sample8(v, s.u.data, s.u.stride, chroma.max_first, taps[g], 0, count, kChromaFill,
                out_u + at);
        sample8(v, s.v.data, s.v.stride, chroma.max_first, taps[g], 1, count, kChromaFill,
                out_v + at);
      }
    }
  };
  walk_rows(m, d, rows, luma_row, chroma_row);
}
