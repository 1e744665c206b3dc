// SSE4.1 variant of the 16-bit sharpen: 8 samples at a time.
#include <smmintrin.h>

#include <cstddef>

#include "kernels/x86/sharpen16_simd.h"
#include "kernels/x86/sharpen16_x86.h"

// Sharpens the interior of each row eight samples at a time; the shared walk does column 0 before
// the lambda runs and finishes with the scalar rule from the column it returns.
void unsharp_y16_sse41(const ConstPlane16& in, const Plane16& out, int depth, RowSpan span) {
  unsharp16_walk(in, out, depth, span,
                 [](const uint16_t* const* rows, uint16_t* o, int width, int max) {
                   const __m128i max16 = _mm_set1_epi16(static_cast<short>(max));
                   int x = 1;
                   for (; x + 8 <= width - 1; x += 8) unsharp16_8(rows, o, x, max16);
                   return x;
                 });
}
