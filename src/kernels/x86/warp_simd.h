// Per-lane helpers that the SSE4.1, AVX2 and AVX-512 warps share, with
// internal linkage (see kernels/x86/simd_file.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/warp.h"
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

// The per-column products c * X and s * X, X = (x - cx) * zoom - dx, as the
// reference forms them (the rows add their own c * Y and s * Y), for the
// luma columns and for the chroma blocks' left columns, each padded to whole
// groups of eight.
struct ColumnProducts {
  const double *cX, *sX, *cXc, *sXc;
};

// False when the thread's scratch cannot grow.
inline bool column_products(const warp_detail::Mapping& m, int width, int chroma_width,
                            ColumnProducts& out) {
  const size_t luma_cols = (static_cast<size_t>(width) + 7) & ~size_t{7};
  const size_t chroma_cols = (static_cast<size_t>(chroma_width) + 7) & ~size_t{7};
  double* const cX = warp_detail::warp_thread_scratch(2 * (luma_cols + chroma_cols));
  if (!cX) return false;
  double* const sX = cX + luma_cols;
  double* const cXc = sX + luma_cols;
  double* const sXc = cXc + chroma_cols;
  for (size_t x = 0; x < luma_cols; ++x) {
    const double X = (static_cast<double>(x) - m.cx) * m.zoom - m.dx;
    cX[x] = m.c * X;
    sX[x] = m.s * X;
  }
  for (size_t k = 0; k < chroma_cols; ++k) {
    const double X = (static_cast<double>(2 * k) - m.cx) * m.zoom - m.dx;
    cXc[k] = m.c * X;
    sXc[k] = m.s * X;
  }
  out = {cX, sX, cXc, sXc};
  return true;
}

// The row walk the variants share: each row of `rows` within the output,
// its products c * Y and s * Y to luma(cY, sY, out_y), then on even rows to
// chroma(cY, sY, out_u, out_v) for the chroma row of its blocks.
template <class Luma, class Chroma>
__attribute__((always_inline)) inline void walk_rows(const warp_detail::Mapping& m, const Yuv420& d,
                                                     RowSpan rows, Luma&& luma, Chroma&& chroma) {
  const RowSpan span = warp_detail::clip_rows(rows, d.y.height);
  for (int y = span.first; y < span.end; ++y) {
    const double Y = (static_cast<double>(y) - m.cy) * m.zoom - m.dy;
    const double cY = m.c * Y;
    const double sY = m.s * Y;
    luma(cY, sY, d.y.data + static_cast<ptrdiff_t>(y) * d.y.stride);
    if (y % 2 != 0 || y / 2 >= d.u.height) continue;
    chroma(cY, sY, d.u.data + static_cast<ptrdiff_t>(y / 2) * d.u.stride,
           d.v.data + static_cast<ptrdiff_t>(y / 2) * d.v.stride);
  }
}

}  // namespace
