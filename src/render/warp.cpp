// Scalar references of the warp and the sharpen, their kernel table, and the
// entry points that call through it. The references follow the arithmetic
// step by step in doubles; the tests hold the faster variants to their bytes.
#include "render/warp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "render/warp_kernels.h"

using warp_detail::Mapping;

namespace {

// Floors of a sample position and its fractions; false when the 2x2
// neighbourhood is not wholly inside bw x bh. NaN fails every comparison,
// and a floor that passes lies in [0, bound - 2], so it fits an int.
inline bool locate(double sx, double sy, int bw, int bh, int& x0, int& y0, double& fx, double& fy) {
  // Flooring instead of casting keeps positions just outside the plane out: -0.3 floors to -1 and
  // is refused, while a cast would turn it into column 0.
  const double flx = std::floor(sx);
  const double fly = std::floor(sy);
  // The bound is the size minus 2 because the sample to the right and the one below are read too.
  // For a width of 640, floor 638 passes and reads columns 638 and 639; a position of exactly
  // 639.0 is refused although its fraction is zero.
  if (!(flx >= 0.0 && flx <= bw - 2.0 && fly >= 0.0 && fly <= bh - 2.0)) return false;
  x0 = static_cast<int>(flx);
  y0 = static_cast<int>(fly);
  fx = sx - flx;
  fy = sy - fly;
  return true;
}

// Reads four samples without any check of its own, so x0 and y0 must come from a locate() that
// returned true for this plane's size.
inline uint8_t bilinear(const uint8_t* plane, int stride, int x0, int y0, double fx, double fy) {
  const uint8_t* r0 = plane + static_cast<ptrdiff_t>(y0) * stride + x0;
  const uint8_t* r1 = r0 + stride;
  const double w00 = (1 - fx) * (1 - fy);
  const double w10 = fx * (1 - fy);
  const double w01 = (1 - fx) * fy;
  const double w11 = fx * fy;
  // The grouping of the additions is part of the result: floating-point sums depend on their
  // order, and the faster variants must give the same bytes.
  const double v = ((r0[1] * w10 + r0[0] * w00) + r1[0] * w01) + r1[1] * w11;
  // The weights add up to one, so v stays within the range of the samples and needs no clamp.
  // Adding one half before truncating rounds to nearest: 99.5 becomes 100.
  return static_cast<uint8_t>(static_cast<int>(v + 0.5));
}

}  // namespace

Mapping warp_detail::make_mapping(double dx, double dy, double angle, double zoom, int width,
                                  int height) {
  Mapping m;
  sincos(angle, &m.s, &m.c);
  m.cx = width * 0.5;
  m.cy = height * 0.5;
  m.dx = dx;
  m.dy = dy;
  m.zoom = zoom;
  // Half a row down, turned and zoomed. At angle 0 and zoom 1 this gives hx 0 and hy 0.5.
  m.hx = (0.5 * m.s) * zoom;
  m.hy = (0.5 * m.c) * zoom;
  return m;
}

// The storage is shared by all calls on a thread and keeps old values. A later call that grows it
// may move it, which leaves earlier pointers dangling.
double* warp_detail::warp_thread_scratch(size_t count) {
  thread_local std::vector<double> scratch;
  try {
    if (scratch.size() < count) scratch.resize(count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return scratch.data();
}

// Walks the output in pairs of luma columns, so that the mapped position of a pair's left pixel
// also serves the chroma sample of its block.
void warp_yuv420_scalar(const uint8_t* src_y, int src_w, int src_h, int src_y_stride,
                        const uint8_t* src_u, int src_u_stride, double dx, double dy, double angle,
                        double zoom, const uint8_t* src_v, int src_v_stride, uint8_t* dst_y,
                        uint8_t* dst_u, uint8_t* dst_v, int width, int height, int dst_y_stride,
                        int dst_u_stride, int dst_v_stride) {
  if (width <= 0 || height <= 0) return;
  const Mapping m = warp_detail::make_mapping(dx, dy, angle, zoom, width, height);
  const int cw = src_w / 2;
  const int ch = src_h / 2;
  const int out_cw = width / 2;
  const int out_ch = height / 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* out_y = dst_y + static_cast<ptrdiff_t>(y) * dst_y_stride;
    // Chroma is written on the upper luma row of each block. With height 5 there are two chroma
    // rows, so row 4, which would be the third, writes none.
    const bool chroma_row = (y % 2 == 0) && y / 2 < out_ch;
    uint8_t* out_u = dst_u + static_cast<ptrdiff_t>(y / 2) * dst_u_stride;
    uint8_t* out_v = dst_v + static_cast<ptrdiff_t>(y / 2) * dst_v_stride;
    for (int j = 0; j < width; j += 2) {
      double sx0 = 0, sy0 = 0;
      // With an odd width the last pair has one column; the second test stops x from running past
      // the row.
      for (int x = j; x < j + 2 && x < width; ++x) {
        double sx, sy;
        map_point(m, x, y, sx, sy);
        if (x == j) {
          sx0 = sx;
          sy0 = sy;
        }
        int x0, y0;
        double fx, fy;
        out_y[x] = locate(sx, sy, src_w, src_h, x0, y0, fx, fy)
                       ? bilinear(src_y, src_y_stride, x0, y0, fx, fy)
                       : 0;
      }
      // With width 5, out_cw is 2, so the pair at j = 4 gets luma but no chroma.
      if (!chroma_row || j / 2 >= out_cw) continue;
      double ux, uy;
      warp_detail::chroma_position(m, sx0, sy0, ux, uy);
      int x0, y0;
      double fx, fy;
      // One test serves U and V since both planes have the same size. It uses the chroma plane's
      // own bounds, so the fill need not begin at the same place as in luma.
      if (locate(ux, uy, cw, ch, x0, y0, fx, fy)) {
        out_u[j / 2] = bilinear(src_u, src_u_stride, x0, y0, fx, fy);
        out_v[j / 2] = bilinear(src_v, src_v_stride, x0, y0, fx, fy);
      } else {
        out_u[j / 2] = 128;
        out_v[j / 2] = 128;
      }
    }
  }
}

void warp_yuv420(const uint8_t* src_y, int src_w, int src_h, int src_y_stride, const uint8_t* src_u,
                 int src_u_stride, double dx, double dy, double angle, double zoom,
                 const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int width, int height, int dst_y_stride, int dst_u_stride,
                 int dst_v_stride) {
  warp_kernels().warp(src_y, src_w, src_h, src_y_stride, src_u, src_u_stride, dx, dy, angle, zoom,
                      src_v, src_v_stride, dst_y, dst_u, dst_v, width, height, dst_y_stride,
                      dst_u_stride, dst_v_stride);
}

void unsharp_y_scalar(const uint8_t* plane, int width, int height, int stride, uint8_t* out) {
  for (int y = 0; y < height; ++y) {
    // At the borders the edge row stands in for the missing neighbour, and the columns below do
    // the same, so each sum has nine terms.
    const uint8_t* rows[3] = {plane + static_cast<ptrdiff_t>(std::max(y - 1, 0)) * stride,
                              plane + static_cast<ptrdiff_t>(y) * stride,
                              plane + static_cast<ptrdiff_t>(std::min(y + 1, height - 1)) * stride};
    uint8_t* o = out + static_cast<ptrdiff_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const int cols[3] = {std::max(x - 1, 0), x, std::min(x + 1, width - 1)};
      int sum = 0;
      for (const uint8_t* r : rows)
        for (int col : cols) sum += r[col];
      const int c = rows[1][x];
      // In a flat area of value 100 the sum is 900 and this is 0; the delta then truncates from
      // 0.5 to 0 and the sample stays 100.
      const int laplace = 9 * c - sum;
      const int delta = static_cast<int>(0.6 * laplace + 0.5);
      o[x] = static_cast<uint8_t>(std::clamp(c + delta, 0, 255));
    }
  }
}

void unsharp_y(uint8_t* plane, int width, int height, int stride, uint8_t* work) {
  if (width <= 0 || height <= 0) return;
  // Without a buffer the allocating overload takes over; it calls back here with a non-null one,
  // so this goes round once at most.
  if (!work) {
    unsharp_y(plane, width, height, stride);
    return;
  }
  warp_kernels().unsharp(plane, width, height, stride, work);
  // The work rows are packed at width while the plane's lie stride apart, so the copy goes row by
  // row and leaves the padding alone.
  for (int y = 0; y < height; ++y)
    memcpy(plane + static_cast<ptrdiff_t>(y) * stride, work + static_cast<ptrdiff_t>(y) * width,
           static_cast<size_t>(width));
}

void unsharp_y(uint8_t* plane, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return;
  // The cast comes first so that the product is formed in size_t and not in int.
  uint8_t* work = new (std::nothrow) uint8_t[static_cast<size_t>(width) * height];
  if (!work) return;  // the plane stays as it was
  unsharp_y(plane, width, height, stride, work);
  delete[] work;
}

namespace {

// Later assignments override earlier ones, so the order runs from the lowest level to the highest.
// With SSE2 and SSE4.1 but no AVX2, the warp is the SSE4.1 variant and the sharpen the SSE2 one.
constexpr WarpKernels kernels_for(unsigned features) {
  WarpKernels k{warp_yuv420_scalar, unsharp_y_scalar};
#if MORVANE_X86_SIMD
  if (features & kCpuSse2) k.unsharp = unsharp_y_sse2;
  if (features & kCpuSse41) k.warp = warp_yuv420_sse41;
  if (features & kCpuAvx2) {
    k.warp = warp_yuv420_avx2;
    k.unsharp = unsharp_y_avx2;
  }
#else
  (void)features;
#endif
  return k;
}

// The index is the feature mask itself, so every combination of bits has an entry.
constexpr auto kTables = [] {
  std::array<WarpKernels, kCpuFeatureSets> t{};
  for (unsigned f = 0; f < kCpuFeatureSets; ++f) t[f] = kernels_for(f);
  return t;
}();

}  // namespace

// The lookup has no bounds check: cpu_features() must stay below kCpuFeatureSets.
const WarpKernels& warp_kernels() { return kTables[cpu_features()]; }
