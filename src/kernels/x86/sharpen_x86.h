// The x86 variants of the sharpen and the levels that pick them.
#pragma once

#include "common/cpu.h"
#include "common/plane.h"
#include "kernels/sharpen.h"

#if MORVANE_X86_SIMD
void unsharp_y_sse2(const ConstPlane& plane, const Plane& out, RowSpan rows);
void unsharp_y_avx2(const ConstPlane& plane, const Plane& out, RowSpan rows);
#endif

// `k` with every entry that a level within `features` does faster; a build
// without the x86 variants keeps `k` as it is.
constexpr SharpenKernels with_x86(SharpenKernels k, unsigned features) {
#if MORVANE_X86_SIMD
  if (features & kCpuSse2) k.unsharp = unsharp_y_sse2;
  if (features & kCpuAvx2) k.unsharp = unsharp_y_avx2;
#else
  (void)features;
#endif
  return k;
}
