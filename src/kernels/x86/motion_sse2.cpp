// SSE2 variants of the estimator's kernels. Integer arithmetic throughout,
// so each equals the scalar reference exactly.
#include <emmintrin.h>

#include <cstddef>

#include "kernels/x86/motion_simd.h"
#include "kernels/x86/motion_x86.h"

uint64_t block_sad_sse2(const uint8_t* a, const uint8_t* b, int stride) {
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (int r = 0; r < kBlockSize; ++r) {
    const __m128i* pa = reinterpret_cast<const __m128i*>(a + static_cast<ptrdiff_t>(r) * stride);
    const __m128i* pb = reinterpret_cast<const __m128i*>(b + static_cast<ptrdiff_t>(r) * stride);
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb)));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1)));
  }
  const __m128i acc = _mm_add_epi64(acc0, acc1);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

namespace {

// One row of 32: both halves against the block's.
inline __m128i row_sad(const uint8_t* a, __m128i b0, __m128i b1) {
  const __m128i* p = reinterpret_cast<const __m128i*>(a);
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
    for (; x + 16 <= width - 1; x += 16) blur_16(rows, nrows, out, x);
    for (; x < width; ++x) blur_sample(rows, nrows, out, width, x);
  }
}
