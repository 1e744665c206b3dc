// The x86 variants of the 16-bit sharpen and the levels that pick them.
#pragma once

#include "common/cpu.h"
#include "kernels/sharpen16.h"

#if MORVANE_X86_SIMD
void unsharp_y16_sse41(const ConstPlane16& plane, const Plane16& out, int depth, RowSpan rows);
void unsharp_y16_avx2(const ConstPlane16& plane, const Plane16& out, int depth, RowSpan rows);
#endif

// `k` with every entry that a level within `features` does faster; a build
// without the x86 variants keeps `k` as it is.
constexpr Sharpen16Kernels with_x86(Sharpen16Kernels k, unsigned features) {
#if MORVANE_X86_SIMD
  if (features & kCpuSse41) k.unsharp = unsharp_y16_sse41;
  if (features & kCpuAvx2) k.unsharp = unsharp_y16_avx2;
#else
  (void)features;
#endif
  return k;
}
