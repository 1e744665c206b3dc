// SSE4.1 variant of the 16-bit sharpen: 8 samples at a time.
#include <smmintrin.h>

#include <cstddef>

#include "kernels/x86/sharpen16_simd.h"
#include "kernels/x86/sharpen16_x86.h"

void unsharp_y16_sse41(const ConstPlane16& in, const Plane16& out_plane, int depth, RowSpan span) {
  const uint16_t* const plane = in.data;
  const int stride = in.stride;
  const int width = in.width;
  const int height = in.height;
  uint16_t* const out = out_plane.data;
  const int out_stride = out_plane.stride;
  const int max = max_sample_of(depth);
  const __m128i max16 = _mm_set1_epi16(static_cast<short>(max));
  const uint16_t* rows[3];
  for (int y = max_of(span.first, 0); y < min_of(span.end, height); ++y) {
    unsharp16_rows(plane, height, stride, y, rows);
    uint16_t* o = out + static_cast<ptrdiff_t>(y) * out_stride;
    o[0] = unsharp16_px(rows, width, 0, max);
    int x = 1;
    for (; x + 8 <= width - 1; x += 8) unsharp16_8(rows, o, x, max16);
    for (; x < width; ++x) o[x] = unsharp16_px(rows, width, x, max);
  }
}
