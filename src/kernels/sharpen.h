// Luma sharpening: its scalar reference, its kernel table and the entry
// point that calls through it. Every variant gives the reference's bytes;
// the tests hold them to it.
#pragma once

#include <cstdint>

#include "common/cpu.h"
#include "common/plane.h"

// The rows `rows` (clipped to the height) of the sharpened plane into the
// same rows of `out`, of the same size, which must not overlap `plane`; a
// row reads its neighbours above and below, the edges repeat. Width and
// height at least 1.
using UnsharpFn = void (*)(const ConstPlane& plane, const Plane& out, RowSpan rows);

// The sharpen adds this share of each sample's difference from the mean of
// its 3x3 block: 0.6 x L / 9 with L = 9c - the block's sum (8c minus the
// eight neighbours). The warp's bilinear sampling keeps about two thirds of
// a frame's fine detail, which this gives back; 0.6 x L alone multiplied it
// several times over.
constexpr double kSharpenAmount = 0.6;
constexpr double kSharpenWindow = 9.0;  // samples of the block's mean

// The change of one sample: the share, plus one half, truncated toward zero.
constexpr int sharpen_delta(int laplace) {
  return static_cast<int>(kSharpenAmount * (laplace / kSharpenWindow) + 0.5);
}

struct SharpenKernels {
  UnsharpFn unsharp;
};

// The table for cpu_features(): the reference, upgraded by each level the
// features allow. One table per feature set, all filled at compile time.
const SharpenKernels& sharpen_kernels();
// The table of one feature set, whatever this CPU has.
const SharpenKernels& sharpen_kernels_for(unsigned features);

void unsharp_y_scalar(const ConstPlane& plane, const Plane& out, RowSpan rows);

// The rows `rows` of the sharpened plane into `out`, as UnsharpFn says.
void unsharp_y(const ConstPlane& plane, const Plane& out, RowSpan rows);

// Sharpens the plane in place through a caller-owned work buffer of at
// least width * height bytes; without one the plane stays as it was.
void unsharp_y(const Plane& plane, uint8_t* work);
