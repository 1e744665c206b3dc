// The motion estimator's pixel kernels (block differences, box blur): their
// scalar references, their kernel table and the entry point of the blur.
// Every variant gives the reference's result exactly; the tests hold them
// to it.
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
// The table of one feature set, whatever this CPU has.
const MotionKernels& motion_kernels_for(unsigned features);

uint64_t block_sad_scalar(const uint8_t* a, const uint8_t* b, int stride);
void block_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void boxblur3_scalar(const ConstPlane& src, const Plane& dst);

// 3x3 box blur in place of a packed picture, through a caller-owned buffer
// of at least width * height bytes; without one the picture stays as it was.
void boxblur3(uint8_t* plane, int width, int height, uint8_t* work);
