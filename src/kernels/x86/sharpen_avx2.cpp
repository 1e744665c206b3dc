// AVX2 variant of the sharpen: 32 samples at a time, 16 for what is left.
#include <immintrin.h>

#include <cstddef>

#include "kernels/x86/sharpen_simd.h"
#include "kernels/x86/sharpen_x86.h"

namespace {

// Sharpens 8-bit rows over a 3x3 window in 16-bit lanes: nine times the centre minus the window
// sum becomes a rounded correction, and the saturating pack clamps centre plus correction to 0 to
// 255. For each row the three row pointers are set first, then column 0 is done alone, the
// interior in steps of 32 and 16, and the rest singly.
__attribute__((always_inline)) inline __m256i delta_32(__m256i laplace) {
  const __m256i n = _mm256_add_epi16(_mm256_mullo_epi16(laplace, _mm256_set1_epi16(kDeltaScale)),
                                     _mm256_set1_epi16(kDeltaBias));
  // The high multiply is unsigned, so the sign is split off and put back, which truncates toward
  // zero: n = -45 gives 45 * 2185 >> 16 = 1, hence -1, where shifting the negative product would
  // give -2.
  const __m256i sign = _mm256_srai_epi16(n, 15);
  const __m256i mag = _mm256_sub_epi16(_mm256_xor_si256(n, sign), sign);
  const __m256i q = _mm256_mulhi_epu16(mag, _mm256_set1_epi16(kDiv30Mul));
  return _mm256_sub_epi16(_mm256_xor_si256(q, sign), sign);
}

__attribute__((always_inline)) inline void unsharp_32(const uint8_t* const* rows, uint8_t* out,
                                                      int x) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo, hi;
  window_sums_32(rows, 3, x, &lo, &hi);
  const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[1] + x));
  // Unpack and pack both work within 128-bit lanes, so the order survives.
  const __m256i clo = _mm256_unpacklo_epi8(mid, zero);
  const __m256i chi = _mm256_unpackhi_epi8(mid, zero);
  // The difference stays within 8 * 255 = 2040 either way, so 2L + 15 is at most 4095 in magnitude
  // and fits a signed 16-bit lane.
  const __m256i llo = _mm256_sub_epi16(_mm256_add_epi16(_mm256_slli_epi16(clo, 3), clo), lo);
  const __m256i lhi = _mm256_sub_epi16(_mm256_add_epi16(_mm256_slli_epi16(chi, 3), chi), hi);
  const __m256i q = _mm256_packus_epi16(_mm256_add_epi16(clo, delta_32(llo)),
                                        _mm256_add_epi16(chi, delta_32(lhi)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), q);
}

}  // namespace

void unsharp_y_avx2(const ConstPlane& in, const Plane& out_plane, RowSpan span) {
  const uint8_t* const plane = in.data;
  const int stride = in.stride;
  const int width = in.width;
  const int height = in.height;
  uint8_t* const out = out_plane.data;
  const int out_stride = out_plane.stride;
  const uint8_t* rows[3];
  for (int y = max_of(span.first, 0); y < min_of(span.end, height); ++y) {
    unsharp_rows(plane, height, stride, y, rows);
    uint8_t* o = out + static_cast<ptrdiff_t>(y) * out_stride;
    o[0] = unsharp_px(rows, width, 0);
    int x = 1;
    // The last sample's window reaches column x + 32. At width 50 one step does columns 1 to 32,
    // one 16-sample step 33 to 48, and the scalar loop 49.
    for (; x + 32 <= width - 1; x += 32) unsharp_32(rows, o, x);
    for (; x + 16 <= width - 1; x += 16) unsharp_16(rows, o, x);
    for (; x < width; ++x) o[x] = unsharp_px(rows, width, x);
  }
}
