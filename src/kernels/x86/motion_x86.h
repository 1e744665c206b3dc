// The x86 variants of the motion kernels and the levels that pick them.
#pragma once

#include <cstdint>

#include "common/cpu.h"
#include "common/plane.h"
#include "kernels/motion.h"

#if MORVANE_X86_SIMD
uint64_t block_sad_sse2(const uint8_t* a, const uint8_t* b, int stride);
uint64_t block_sad_avx2(const uint8_t* a, const uint8_t* b, int stride);
void block_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void block_sad4_avx2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
uint64_t half_sad_sse2(const uint8_t* a, const uint8_t* b, int stride);
uint64_t half_sad_avx2(const uint8_t* a, const uint8_t* b, int stride);
void half_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void half_sad4_avx2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
uint64_t quarter_sad_sse2(const uint8_t* a, const uint8_t* b, int stride);
void quarter_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void boxblur3_sse2(const ConstPlane& src, const Plane& dst);
void boxblur3_avx2(const ConstPlane& src, const Plane& dst);
void halve_sse2(const ConstPlane& src, const Plane& dst);
void halve_avx2(const ConstPlane& src, const Plane& dst);
void block_texture_sse2(const uint8_t* block, int stride, BlockTexture* out);
void block_texture_avx2(const uint8_t* block, int stride, BlockTexture* out);
#endif

// `k` with every entry that a level within `features` does faster; a build
// without the x86 variants keeps `k` as it is.
constexpr MotionKernels with_x86(MotionKernels k, unsigned features) {
#if MORVANE_X86_SIMD
  if (features & kCpuSse2) {
    k.block_sad = block_sad_sse2;
    k.block_sad4 = block_sad4_sse2;
    k.half_sad = half_sad_sse2;
    k.half_sad4 = half_sad4_sse2;
    k.quarter_sad = quarter_sad_sse2;
    k.quarter_sad4 = quarter_sad4_sse2;
    k.boxblur3 = boxblur3_sse2;
    k.halve = halve_sse2;
    k.block_texture = block_texture_sse2;
  }
  // The 8x8 differences gain nothing from wider registers: AVX2 keeps SSE2's.
  if (features & kCpuAvx2) {
    k.block_sad = block_sad_avx2;
    k.block_sad4 = block_sad4_avx2;
    k.half_sad = half_sad_avx2;
    k.half_sad4 = half_sad4_avx2;
    k.boxblur3 = boxblur3_avx2;
    k.halve = halve_avx2;
    k.block_texture = block_texture_avx2;
  }
#else
  (void)features;
#endif
  return k;
}
