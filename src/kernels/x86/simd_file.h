// For the kernel files that are each compiled for one instruction set
// (motion_avx2.cpp, warp_sse41.cpp, ...). Everything such a file defines
// besides its exported variants must have internal linkage: the linker keeps
// one copy of an inline function with external linkage, the standard
// library's templates included (std::min, std::vector's members), so a
// caller built for SSE2 could end up in a copy built for AVX2. Hence these
// stand-ins, and no standard templates in those files.
#pragma once

namespace {

inline int min_of(int a, int b) { return b < a ? b : a; }
inline int max_of(int a, int b) { return a < b ? b : a; }
inline int clamp_of(int v, int lo, int hi) { return v < lo ? lo : (hi < v ? hi : v); }
// sample_max (kernels/warp16.h) for these files.
inline int max_sample_of(int depth) { return (1 << clamp_of(depth, 8, 16)) - 1; }

}  // namespace
