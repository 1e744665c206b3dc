// SSE2 variants of the estimator's kernels. Integer arithmetic throughout,
// so each equals the scalar reference exactly.
#include <emmintrin.h>

#include <cstddef>

#include "kernels/x86/motion_simd.h"
#include "kernels/x86/motion_x86.h"

// Each row of 32 takes two loads: acc0 gathers the left 16 columns and acc1 the right 16. The
// loads are unaligned, so a and b may start at any column, but both must use the same stride.
uint64_t block_sad_sse2(const uint8_t* a, const uint8_t* b, int stride) {
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (int r = 0; r < kBlockSize; ++r) {
    const __m128i* pa = reinterpret_cast<const __m128i*>(a + static_cast<ptrdiff_t>(r) * stride);
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + static_cast<ptrdiff_t>(r) * stride);
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb)));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1)));
  }
  // The two accumulators meet only here; each 64-bit half then holds a partial sum, and the two
  // are added as scalars.
  const __m128i acc = _mm_add_epi64(acc0, acc1);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

namespace {

// One row of 32: both halves against the block's.
inline __m128i row_sad(const uint8_t* a, __m128i b0, __m128i b1) {
  const __m128i* p = reinterpret_cast<const __m128i*>(a);
  // The result is still two partial sums, one per 64-bit lane. They stay apart until lanes_sum, so
  // the loop needs no horizontal add.
  return _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128(p), b0),
                       _mm_sad_epu8(_mm_loadu_si128(p + 1), b1));
}

inline uint64_t lanes_sum(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

}  // namespace

// Four named sums, so that they stay in registers.
void block_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  const uint8_t *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
  for (int r = 0; r < kBlockSize; ++r) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + row);
    // Both halves of the block's row are loaded once and compared with all four candidates.
    const __m128i b0 = _mm_loadu_si128(pb), b1 = _mm_loadu_si128(pb + 1);
    s0 = _mm_add_epi64(s0, row_sad(a0 + row, b0, b1));
    s1 = _mm_add_epi64(s1, row_sad(a1 + row, b0, b1));
    s2 = _mm_add_epi64(s2, row_sad(a2 + row, b0, b1));
    s3 = _mm_add_epi64(s3, row_sad(a3 + row, b0, b1));
  }
  out[0] = lanes_sum(s0);
  out[1] = lanes_sum(s1);
  out[2] = lanes_sum(s2);
  out[3] = lanes_sum(s3);
}

// Source and destination must be separate planes, since row y + 1 still needs the unblurred row y.
// Width must be at least 1, because column 0 is written before any bound is checked.
void boxblur3_sse2(const ConstPlane& src_plane, const Plane& dst_plane) {
  const uint8_t* const src = src_plane.data;
  const int src_stride = src_plane.stride;
  const int width = src_plane.width;
  const int height = src_plane.height;
  uint8_t* const dst = dst_plane.data;
  const int dst_stride = dst_plane.stride;
  const uint8_t* rows[3];
  for (int y = 0; y < height; ++y) {
    const int nrows = blur_rows(src, src_stride, height, y, rows);
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    blur_sample(rows, nrows, out, width, 0);
    int x = 1;
    // Stops short of the last column, which blur_sample handles with clamping. With width 40, two
    // steps cover 1 to 32 and the tail does 33 to 39; below width 18 no vector step runs at all.
    for (; x + 16 <= width - 1; x += 16) blur_16(rows, nrows, out, x);
    for (; x < width; ++x) blur_sample(rows, nrows, out, width, x);
  }
}

// A row of 16 fills one register, so the two accumulators here take alternate rows, not left and
// right halves. kHalfBlock must therefore be even.
uint64_t half_sad_sse2(const uint8_t* a, const uint8_t* b, int stride) {
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (int r = 0; r < kHalfBlock; r += 2) {
    const uint8_t* ra = a + static_cast<ptrdiff_t>(r) * stride;
    const uint8_t* rb = b + static_cast<ptrdiff_t>(r) * stride;
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ra)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb))));
    acc1 = _mm_add_epi64(
        acc1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + stride)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + stride))));
  }
  return lanes_sum(_mm_add_epi64(acc0, acc1));
}

// out[i] equals half_sad_sse2 of a[i] against b. One row is taken per pass, so that its single
// load of b serves four comparisons.
void half_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  const uint8_t *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
  for (int r = 0; r < kHalfBlock; ++r) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + row));
    s0 = _mm_add_epi64(
        s0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a0 + row)), vb));
    s1 = _mm_add_epi64(
        s1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a1 + row)), vb));
    s2 = _mm_add_epi64(
        s2, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + row)), vb));
    s3 = _mm_add_epi64(
        s3, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a3 + row)), vb));
  }
  out[0] = lanes_sum(s0);
  out[1] = lanes_sum(s1);
  out[2] = lanes_sum(s2);
  out[3] = lanes_sum(s3);
}

// Gives the header's internal-linkage helper an external name that with_x86 can put in the kernel
// table. The AVX2 level leaves this entry in place, so it serves there too.
uint64_t quarter_sad_sse2(const uint8_t* a, const uint8_t* b, int stride) {
  return quarter_sad_of(a, b, stride);
}

// Two rows at a time, the block's four pairs loaded once for the four.
void quarter_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                  _mm_setzero_si128()};
  for (int r = 0; r < kQuarterBlock; r += 2) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    // Two 8-sample rows share one register, so the row count must be even.
    const __m128i vb = two_rows_8(b + row, stride);
    for (int i = 0; i < 4; ++i)
      s[i] = _mm_add_epi64(s[i], _mm_sad_epu8(two_rows_8(a[i] + row, stride), vb));
  }
  for (int i = 0; i < 4; ++i) out[i] = lanes_sum(s[i]);
}

// Rows 2y and 2y + 1 of src make row y of dst, so src needs twice the height and width of dst.
// Starting at x = 0 lets halve_row_from do the whole row, 16 samples at a time and then singly.
void halve_sse2(const ConstPlane& src, const Plane& dst) {
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* top = src.data + static_cast<ptrdiff_t>(2 * y) * src.stride;
    const uint8_t* bottom = top + src.stride;
    halve_row_from(top, bottom, dst.data + static_cast<ptrdiff_t>(y) * dst.stride, 0, dst.width);
  }
}

// Sums the products of horizontal and vertical differences over the block, along with its plain
// sample total, in one pass. The contrast follows in a second pass, as it depends on the mean.
void block_texture_sse2(const uint8_t* block, int stride, BlockTexture* out) {
  TextureSums sums;
  __m128i total = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  // Loaded ahead of the loop so that each pass has to widen only the row below.
  TextureRow row = texture_row(block);
  for (int r = 0; r < kBlockSize; ++r) {
    const uint8_t* p = block + static_cast<ptrdiff_t>(r) * stride;
    // The last row has no row below inside the block: its gy is 0.
    const TextureRow below = r + 1 < kBlockSize ? texture_row(p + stride) : row;
    // The products collect in signed 32-bit lanes. Even 1024 squares of 255 make only 66585600, so
    // neither the lanes nor their final sum can overflow.
    add_texture_row(row, below, sums);
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    // A difference against zero is the sample itself, so this adds up the row's 32 samples.
    total = _mm_add_epi64(total, _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128(q), zero),
                                               _mm_sad_epu8(_mm_loadu_si128(q + 1), zero)));
    // Hands the widened row on; without this step, every vertical difference would be taken
    // against row 0.
    row = below;
  }
  out->sxx = lanes_sum_32(sums.xx);
  out->syy = lanes_sum_32(sums.yy);
  out->sxy = lanes_sum_32(sums.xy);
  // block_deviation rounds the mean to a whole sample value: it adds 512 to the total and divides
  // by 1024, so a total of 1536 gives a mean of 2.
  out->deviation = block_deviation(block, stride, lanes_sum(total));
}
