// AVX2 variants of the estimator's kernels. Integer arithmetic throughout,
// so each equals the scalar reference exactly.
#include <immintrin.h>

#include <cstddef>

#include "kernels/x86/motion_simd.h"
#include "kernels/x86/motion_x86.h"

namespace {

inline void blur_32(const uint8_t* const* rows, int nrows, uint8_t* out, int x) {
  __m256i lo, hi;
  window_sums_32(rows, nrows, x, &lo, &hi);
  // Unpack and pack both work within 128-bit lanes, so the order survives.
  const __m256i m = _mm256_set1_epi16(kDiv9Mul);
  const __m256i q = _mm256_packus_epi16(_mm256_mulhi_epu16(lo, m), _mm256_mulhi_epu16(hi, m));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), q);
}

}  // namespace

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
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
}

namespace {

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

void boxblur3_avx2(const ConstPlane& src_plane, const Plane& dst_plane) {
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
    for (; x + 32 <= width - 1; x += 32) blur_32(rows, nrows, out, x);
    for (; x + 16 <= width - 1; x += 16) blur_16(rows, nrows, out, x);
    for (; x < width; ++x) blur_sample(rows, nrows, out, width, x);
  }
}
