// SSE2 variant of the sharpen.
#include <emmintrin.h>

#include <cstddef>

#include "kernels/x86/sharpen_simd.h"
#include "kernels/x86/sharpen_x86.h"

// Sharpens each row of the span in three stages: column 0 with its left neighbour clamped, the
// interior 16 samples per step, then single samples to the end. Rows narrower than 18 samples take
// the scalar path throughout.
void unsharp_y_sse2(const ConstPlane& in, const Plane& out_plane, RowSpan span) {
  const uint8_t* const plane = in.data;
  const int stride = in.stride;
  const int width = in.width;
  const int height = in.height;
  uint8_t* const out = out_plane.data;
  const int out_stride = out_plane.stride;
  const uint8_t* rows[3];
  // Rows outside the plane are cut from the span, so an empty span writes nothing.
  for (int y = max_of(span.first, 0); y < min_of(span.end, height); ++y) {
    unsharp_rows(plane, height, stride, y, rows);
    uint8_t* o = out + static_cast<ptrdiff_t>(y) * out_stride;
    o[0] = unsharp_px(rows, width, 0);
    int x = 1;
    for (; x + 16 <= width - 1; x += 16) unsharp_16(rows, o, x);
    for (; x < width; ++x) o[x] = unsharp_px(rows, width, x);
  }
}
