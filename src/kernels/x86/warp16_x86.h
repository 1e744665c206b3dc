// The x86 variants of the 16-bit warp and the levels that pick them.
#pragma once

#include "common/cpu.h"
#include "kernels/warp16.h"

#if MORVANE_X86_SIMD
void warp_yuv16_sse41(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                      const WarpTransform& t, double zoom, RowSpan rows);
void warp_yuv16_avx2(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                     const WarpTransform& t, double zoom, RowSpan rows);
#endif

// `k` with every entry that a level within `features` does faster; a build
// without the x86 variants keeps `k` as it is.
constexpr Warp16Kernels with_x86(Warp16Kernels k, unsigned features) {
#if MORVANE_X86_SIMD
  if (features & kCpuSse41) k.warp = warp_yuv16_sse41;
  if (features & kCpuAvx2) k.warp = warp_yuv16_avx2;
#else
  (void)features;
#endif
  return k;
}
