// The x86 variants of the warp and the levels that pick them.
#pragma once

#include "common/cpu.h"
#include "kernels/warp.h"

#if MORVANE_X86_SIMD
void warp_yuv420_sse41(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                       double zoom, RowSpan rows);
void warp_yuv420_avx2(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                      double zoom, RowSpan rows);
void warp_yuv420_avx512(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom, RowSpan rows);
#endif

// `k` with every entry that a level within `features` does faster; a build
// without the x86 variants keeps `k` as it is.
constexpr WarpKernels with_x86(WarpKernels k, unsigned features) {
#if MORVANE_X86_SIMD
  if (features & kCpuSse41) k.warp = warp_yuv420_sse41;
  if (features & kCpuAvx2) k.warp = warp_yuv420_avx2;
  // On the same double lanes, twice as many per instruction.
  if (features & kCpuAvx512) k.warp = warp_yuv420_avx512;
#else
  (void)features;
#endif
  return k;
}
