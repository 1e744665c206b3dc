// The per-sample steps of the warp's scalar references, shared by the 8-bit
// and the 16-bit warp so both follow one arithmetic. Internal linkage: each
// file that includes this has its own copies (see kernels/x86/simd_file.h
// for why shared inline copies are a hazard beside the ISA files).
#pragma once

#include <cmath>
#include <cstddef>

#include "kernels/warp.h"

namespace {

// Source luma position of output pixel (x, y), left to right in doubles:
// the offset from the centre zoomed, the translation taken out in source
// pixels, the rest turned and put back at the centre. The framing bounds
// exactly these positions.
inline void map_point(const warp_detail::Mapping& m, double x, double y, double& sx, double& sy) {
  const double X = (x - m.cx) * m.zoom - m.dx;
  const double Y = (y - m.cy) * m.zoom - m.dy;
  sx = (m.c * X + m.s * Y) + m.cx;
  sy = (m.c * Y - m.s * X) + m.cy;
}

// Floors of a sample position and its fractions; false when the 2x2
// neighbourhood is not wholly inside bw x bh. NaN fails every comparison,
// and a floor that passes lies in [0, bound - 2], so it fits an int.
inline bool locate(double sx, double sy, int bw, int bh, int& x0, int& y0, double& fx, double& fy) {
  const double flx = std::floor(sx);
  const double fly = std::floor(sy);
  if (!(flx >= 0.0 && flx <= bw - 2.0 && fly >= 0.0 && fly <= bh - 2.0)) return false;
  x0 = static_cast<int>(flx);
  y0 = static_cast<int>(fly);
  fx = sx - flx;
  fy = sy - fly;
  return true;
}

// The bilinear value of the 2x2 neighbourhood at (x0, y0) of a plane whose
// rows are `stride` samples apart, plus one half, truncated.
template <typename Sample>
inline int bilinear(const Sample* data, int stride, int x0, int y0, double fx, double fy) {
  const Sample* r0 = data + static_cast<ptrdiff_t>(y0) * stride + x0;
  const Sample* r1 = r0 + stride;
  const double w00 = (1 - fx) * (1 - fy);
  const double w10 = fx * (1 - fy);
  const double w01 = (1 - fx) * fy;
  const double w11 = fx * fy;
  const double v = ((r0[1] * w10 + r0[0] * w00) + r1[0] * w01) + r1[1] * w11;
  return static_cast<int>(v + 0.5);
}

}  // namespace
