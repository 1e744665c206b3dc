// The motion estimator's pixel kernels (block differences at three sizes, box
// blur, halving, block texture): their scalar references, their kernel table
// and the entry point of the blur.
// Every variant gives the reference's result exactly; the tests hold them
// to it.
#pragma once

#include <cstdint>

#include "common/cpu.h"
#include "common/plane.h"

// Blocks are kBlockSize x kBlockSize samples of the full-size picture, half
// that on the half-size level and a quarter on the quarter-size level.
constexpr int kBlockSize = 32;
constexpr int kHalfBlock = kBlockSize / 2;
constexpr int kQuarterBlock = kBlockSize / 4;
// The blur divides every window's sum by nine, edge rows included.
constexpr int kBlurDivisor = 9;

// Sum of absolute differences of two blocks (32x32, 16x16 or 8x8 by the
// kernel) whose rows lie `stride` bytes apart.
using BlockSadFn = uint64_t (*)(const uint8_t* a, const uint8_t* b, int stride);
// The same for one block `b` against four blocks `a[0..3]` at once, all rows
// `stride` bytes apart: out[i] is the difference of a[i] and b. The search
// compares each block with whole rows of candidates, so it loads the block
// once for four of them.
using BlockSad4Fn = void (*)(const uint8_t* const a[4], const uint8_t* b, int stride,
                             uint64_t out[4]);
// One 3x3 box blur of `src` into `dst` of the same size (distinct pictures).
using BoxBlurFn = void (*)(const ConstPlane& src, const Plane& dst);
// `dst` (src.width / 2 x src.height / 2) gets the rounded mean of each 2x2
// square of `src`: (a + b + c + d + 2) / 4.
using HalveFn = void (*)(const ConstPlane& src, const Plane& dst);

// What a 32x32 block's samples p say about how well it can be matched. With
// the differences to the next column and row inside the block (0 in its last
// column and row), gx = p(x + 1, y) - p(x, y) and gy = p(x, y + 1) - p(x, y):
// the sums of gx * gx, gy * gy and gx * gy over the block (the structure
// tensor), and the sum of |p - m| with m = (sum of p + 512) / 1024 (its
// contrast: what a flat block would differ from it by).
struct BlockTexture {
  int64_t sxx = 0, syy = 0, sxy = 0;
  int64_t deviation = 0;
};
using BlockTextureFn = void (*)(const uint8_t* block, int stride, BlockTexture* out);

struct MotionKernels {
  BlockSadFn block_sad;  // 32x32
  BlockSad4Fn block_sad4;
  BlockSadFn half_sad;  // 16x16
  BlockSad4Fn half_sad4;
  BlockSadFn quarter_sad;  // 8x8
  BlockSad4Fn quarter_sad4;
  BoxBlurFn boxblur3;
  HalveFn halve;
  BlockTextureFn block_texture;
};

// The table for cpu_features(): the references, upgraded by each level the
// features allow. One table per feature set, all filled at compile time.
const MotionKernels& motion_kernels();
// The table of one feature set, whatever this CPU has.
const MotionKernels& motion_kernels_for(unsigned features);

uint64_t block_sad_scalar(const uint8_t* a, const uint8_t* b, int stride);
void block_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
uint64_t half_sad_scalar(const uint8_t* a, const uint8_t* b, int stride);
void half_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
uint64_t quarter_sad_scalar(const uint8_t* a, const uint8_t* b, int stride);
void quarter_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]);
void boxblur3_scalar(const ConstPlane& src, const Plane& dst);
void halve_scalar(const ConstPlane& src, const Plane& dst);
void block_texture_scalar(const uint8_t* block, int stride, BlockTexture* out);

// 3x3 box blur in place of a packed picture, through a caller-owned buffer
// of at least width * height bytes; without one the picture stays as it was.
void boxblur3(uint8_t* plane, int width, int height, uint8_t* work);
