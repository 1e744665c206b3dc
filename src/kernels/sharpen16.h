// Luma sharpening of pictures of more than 8 bits per sample: the 8-bit
// sharpen's arithmetic, clamped to the depth's range. Its scalar reference,
// its kernel table and the entry point that calls through it; every variant
// gives the reference's samples.
#pragma once

#include "common/cpu.h"
#include "common/plane.h"

// The rows `rows` (clipped to the height) of the sharpened plane into the
// same rows of `out`, of the same size, which must not overlap `plane`;
// samples are limited to 0 to sample_max(depth) (kernels/warp16.h). Each
// gains sharpen_delta(L) as at 8 bits (kernels/sharpen.h). Width and height
// at least 1.
using Unsharp16Fn = void (*)(const ConstPlane16& plane, const Plane16& out, int depth,
                             RowSpan rows);

struct Sharpen16Kernels {
  Unsharp16Fn unsharp;
};

// The table for cpu_features(), and the table of one feature set.
const Sharpen16Kernels& sharpen16_kernels();
const Sharpen16Kernels& sharpen16_kernels_for(unsigned features);

void unsharp_y16_scalar(const ConstPlane16& plane, const Plane16& out, int depth, RowSpan rows);

void unsharp_y16(const ConstPlane16& plane, const Plane16& out, int depth, RowSpan rows);
