// AVX2 variants of the estimator's kernels. Integer arithmetic throughout,
// so each equals the scalar reference exactly.
#include <immintrin.h>

#include <cstddef>

#include "kernels/x86/motion_simd.h"
#include "kernels/x86/motion_x86.h"

namespace {

// Windowed sums for 32 outputs become means in one step. The caller keeps x >= 1 and x + 32 <=
// width - 1, so both the left neighbour of the first sample and the right neighbour of the last
// lie inside the row.
inline void blur_32(const uint8_t* const* rows, int nrows, uint8_t* out, int x) {
  __m256i lo, hi;
  window_sums_32(rows, nrows, x, &lo, &hi);
  // Unpack and pack both work within 128-bit lanes, so the order survives.
  const __m256i m = _mm256_set1_epi16(kDiv9Mul);
  // The high half of s * 7282 is s / 9 rounded down: the largest sum, 9 * 255 = 2295, gives
  // 16712190 >> 16 = 255. No quotient exceeds 255, so the unsigned pack never saturates.
  const __m256i q = _mm256_packus_epi16(_mm256_mulhi_epu16(lo, m), _mm256_mulhi_epu16(hi, m));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), q);
}

}  // namespace

// Takes two rows per pass, each with its own accumulator, so kBlockSize must be even. Each 64-bit
// lane gathers the differences of eight columns, and a whole block adds up to at most 32 * 32 *
// 255 = 261120, far from overflow.
uint64_t block_sad_avx2(const uint8_t* a, const uint8_t* b, int stride) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  for (int r = 0; r < kBlockSize; r += 2) {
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
  // Folds four 64-bit lanes to two, then adds those two as scalars.
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}

namespace {

// `b` comes in already loaded, so one load of the block's row serves all four candidates.
inline __m256i row_sad(const uint8_t* a, __m256i b) {
  return _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), b);
}

inline uint64_t lanes_sum(__m256i v) {
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}

}  // namespace

// Four named sums, so that they stay in registers.
void block_sad4_avx2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  const uint8_t *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (int r = 0; r < kBlockSize; ++r) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    // The four candidates and the block share one stride, so a single row offset addresses all
    // five.
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + row));
    s0 = _mm256_add_epi64(s0, row_sad(a0 + row, vb));
    s1 = _mm256_add_epi64(s1, row_sad(a1 + row, vb));
    s2 = _mm256_add_epi64(s2, row_sad(a2 + row, vb));
    s3 = _mm256_add_epi64(s3, row_sad(a3 + row, vb));
  }
  out[0] = lanes_sum(s0);
  out[1] = lanes_sum(s1);
  out[2] = lanes_sum(s2);
  out[3] = lanes_sum(s3);
}

// Each output row reads the source rows above and below it, so the planes must not overlap:
// blurring in place would feed finished rows into the next ones. Width must be at least 1, because
// column 0 is written unconditionally.
void boxblur3_avx2(const ConstPlane& src_plane, const Plane& dst_plane) {
  const uint8_t* const src = src_plane.data;
  const int src_stride = src_plane.stride;
  const int width = src_plane.width;
  const int height = src_plane.height;
  uint8_t* const dst = dst_plane.data;
  const int dst_stride = dst_plane.stride;
  const uint8_t* rows[3];
  for (int y = 0; y < height; ++y) {
    // nrows drops to 2 on the first and last rows of a taller picture, yet the divisor stays 9: a
    // flat 90 gives 6 * 90 / 9 = 60 there. The scalar and vector paths both do this, so they
    // agree.
    const int nrows = blur_rows(src, src_stride, height, y, rows);
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    // Column 0 has no left neighbour, so it needs the clamping that the vector steps lack.
    blur_sample(rows, nrows, out, width, 0);
    int x = 1;
    // The bound leaves out the last column, whose right neighbour must be clamped. With width 64,
    // one step of 32 covers 1 to 32, one of 16 covers 33 to 48, and single samples finish 49 to
    // 63.
    for (; x + 32 <= width - 1; x += 32) blur_32(rows, nrows, out, x);
    for (; x + 16 <= width - 1; x += 16) blur_16(rows, nrows, out, x);
    for (; x < width; ++x) blur_sample(rows, nrows, out, width, x);
  }
}

namespace {

// Rows r and r + 1 of 16 samples in one register.
inline __m256i two_rows_16(const uint8_t* p, int stride) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
}

}  // namespace

// Two 16-sample rows fill one register, so kHalfBlock must be even.
uint64_t half_sad_avx2(const uint8_t* a, const uint8_t* b, int stride) {
  __m256i acc = _mm256_setzero_si256();
  for (int r = 0; r < kHalfBlock; r += 2) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(two_rows_16(a + row, stride), two_rows_16(b + row, stride)));
  }
  return lanes_sum(acc);
}

// Four named sums, so that they stay in registers.
void half_sad4_avx2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  const uint8_t *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (int r = 0; r < kHalfBlock; r += 2) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    const __m256i vb = two_rows_16(b + row, stride);
    s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(two_rows_16(a0 + row, stride), vb));
    s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(two_rows_16(a1 + row, stride), vb));
    s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(two_rows_16(a2 + row, stride), vb));
    s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(two_rows_16(a3 + row, stride), vb));
  }
  out[0] = lanes_sum(s0);
  out[1] = lanes_sum(s1);
  out[2] = lanes_sum(s2);
  out[3] = lanes_sum(s3);
}

void halve_avx2(const ConstPlane& src, const Plane& dst) {
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i two = _mm256_set1_epi16(2);
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* top = src.data + static_cast<ptrdiff_t>(2 * y) * src.stride;
    const uint8_t* bottom = top + src.stride;
    uint8_t* out = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    int x = 0;
    for (; x + 32 <= dst.width; x += 32) {
      __m256i half[2];
      // Each pass turns 32 source columns into 16 means, so the two passes supply the 32 bytes
      // stored below.
      for (int i = 0; i < 2; ++i) {
        const __m256i t =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 2 * x + 32 * i));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 2 * x + 32 * i));
        // The mask picks the even columns and the shift the odd ones, so each 16-bit lane ends up
        // with the sum of a 2x2 square, at most 1020.
        const __m256i sum =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_and_si256(t, mask), _mm256_srli_epi16(t, 8)),
                             _mm256_add_epi16(_mm256_and_si256(b, mask), _mm256_srli_epi16(b, 8)));
        // Adding 2 before the shift rounds to nearest, halves up: 10, 11, 12 and 14 sum to 47, and
        // 49 >> 2 = 12.
        half[i] = _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
      }
      // The pack works within 128-bit lanes; the permute puts them in order.
      const __m256i packed =
          _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), _MM_SHUFFLE(3, 1, 2, 0));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
    }
    // Continues from where the wide loop stopped, with the same rounding, so the split point does
    // not show in the output.
    halve_row_from(top, bottom, out, x, dst.width);
  }
}

namespace {

// A block row's 32 samples and the next column's as 16-bit lanes, in two
// registers each.
struct WideRow {
  __m256i v[2], next[2];
};

// The shifted row is built from the same two loads instead of a load at p + 1, which would read
// column 32, outside the block.
inline WideRow wide_row(const uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  // _mm_set_epi8 lists the highest byte first, so this keeps only sample 31. It becomes its own
  // right neighbour, which makes the last horizontal difference 0.
  const __m128i last =
      _mm_and_si128(hi, _mm_set_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  WideRow r;
  r.v[0] = _mm256_cvtepu8_epi16(lo);
  r.v[1] = _mm256_cvtepu8_epi16(hi);
  // Samples 1 to 16: lo moved down one byte, with the first byte of hi filling the gap at the top.
  r.next[0] = _mm256_cvtepu8_epi16(_mm_or_si128(_mm_srli_si128(lo, 1), _mm_slli_si128(hi, 15)));
  r.next[1] = _mm256_cvtepu8_epi16(_mm_or_si128(_mm_srli_si128(hi, 1), last));
  return r;
}

// The lanes are signed, so a negative sxy survives. The total must fit 32 bits, and it does: a
// block's squares reach at most 1024 * 255 * 255 = 66585600.
inline int64_t lanes_sum_32(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i two = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i one = _mm_add_epi32(two, _mm_shuffle_epi32(two, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(one);
}

}  // namespace

void block_texture_avx2(const uint8_t* block, int stride, BlockTexture* out) {
  __m256i xx = _mm256_setzero_si256(), yy = xx, xy = xx, total = xx;
  const __m256i zero = _mm256_setzero_si256();
  // Each row is widened once: what is `below` in one pass becomes `row` in the next.
  WideRow row = wide_row(block);
  for (int r = 0; r < kBlockSize; ++r) {
    const uint8_t* p = block + static_cast<ptrdiff_t>(r) * stride;
    // The last row has no row below inside the block: its gy is 0.
    const WideRow below = r + 1 < kBlockSize ? wide_row(p + stride) : row;
    for (int i = 0; i < 2; ++i) {
      // Samples were widened to 16 bits because differences run from -255 to 255. The multiply-add
      // then sums neighbouring products into 32-bit lanes.
      const __m256i gx = _mm256_sub_epi16(row.next[i], row.v[i]);
      const __m256i gy = _mm256_sub_epi16(below.v[i], row.v[i]);
      xx = _mm256_add_epi32(xx, _mm256_madd_epi16(gx, gx));
      yy = _mm256_add_epi32(yy, _mm256_madd_epi16(gy, gy));
      xy = _mm256_add_epi32(xy, _mm256_madd_epi16(gx, gy));
    }
    // Differences against zero are the samples themselves, so this collects the block's plain sum
    // for the mean.
    total = _mm256_add_epi64(
        total, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero));
    row = below;
  }
  out->sxx = lanes_sum_32(xx);
  out->syy = lanes_sum_32(yy);
  out->sxy = lanes_sum_32(xy);
  // The deviation needs the finished mean, hence a second walk over the block after the loop.
  out->deviation = block_deviation(block, stride, lanes_sum(total));
}
