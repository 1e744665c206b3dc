// Per-lane helpers that the SSE4.1 and AVX2 warps share, with internal
// linkage (see kernels/x86/simd_file.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/x86/simd_file.h"

namespace {

// Byte offset of the top-left neighbour of each inside lane, 0 for outside
// lanes (whose floors may be anything), so every lane can load: a quad with
// an inside lane implies a plane of at least 2 x 2.
inline void lane_offsets(const int* x0, const int* y0, int inside, int stride, int count,
                         ptrdiff_t* off) {
  for (int i = 0; i < count; ++i) {
    const ptrdiff_t o = static_cast<ptrdiff_t>(y0[i]) * stride + x0[i];
    off[i] = o & -static_cast<ptrdiff_t>(inside >> i & 1);
  }
}

// The two neighbours of a row, as the little-endian pair (left, right).
inline uint64_t pair_at(const uint8_t* p) { return p[0] | static_cast<uint64_t>(p[1]) << 8; }

}  // namespace
