// The estimator's two pixel kernels: their scalar references, the faster
// variants, and the table that holds the ones this CPU runs. Every variant
// gives the reference's result exactly; the tests hold them to it.
#pragma once

#include <cstdint>

#include "common/cpu.h"
#include "common/plane.h"

// Blocks are kBlockSize x kBlockSize samples.
constexpr int kBlockSize = 32;
// The blur divides every window's sum by nine, edge rows included.
constexpr int kBlurDivisor = 9;

// Sum of absolute differences of two 32x32 blocks whose rows lie `stride`
// bytes apart.
using BlockSadFn = uint64_t (*)(const uint8_t* a, const uint8_t* b, int stride);
// The same for one block `b` against four blocks `a[0..3]` at once, all rows
// `stride` bytes apart: out[i] is the difference of a[i] and b. The search
// compares each block with whole rows of candidates, so it loads the block
// once for four of them.
using BlockSad4Fn = void (*)(const uint8_t* const a[4], const uint8_t* b, int stride,
                             uint64_t out[4]);
// One 3x3 box blur of `src` into `dst` of the same size (distinct pictures).
using BoxBlurFn = void (*)(const ConstPlane& src, const Plane& dst);

struct MotionKernels {
  BlockSadFn block_sad;
  BlockSad4Fn block_sad4;
  BoxBlurFn boxblur3;
};

// The table for cpu_features(): the references, upgraded by each level the
// features allow. One table per feature set, all filled at compile time.
const MotionKernels& motion_kernels();

uint64_t block_sad_scalar(const uint8_t* a, const uint8_t* b, int stride);
void block_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void boxblur3_scalar(const ConstPlane& src, const Plane& dst);

#if MORVANE_X86_SIMD
uint64_t block_sad_sse2(const uint8_t* a, const uint8_t* b, int stride);
uint64_t block_sad_avx2(const uint8_t* a, const uint8_t* b, int stride);
void block_sad4_sse2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void block_sad4_avx2(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void boxblur3_sse2(const ConstPlane& src, const Plane& dst);
void boxblur3_avx2(const ConstPlane& src, const Plane& dst);
#endif
