// The warp's scalar reference, its kernel table, and the entry points that
// call through it. The reference follows the arithmetic step by step in
// doubles; the tests hold the faster variants to its bytes.
#include "kernels/warp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "kernels/tables.h"
#include "kernels/warp_point.h"
#include "kernels/x86/warp_x86.h"

using warp_detail::Mapping;

namespace {

// Chroma-plane position of the block whose top-left output pixel maps to
// (sx, sy); see Mapping::hx for the siting.
inline void chroma_position(const Mapping& m, double sx, double sy, double& ux, double& uy) {
  ux = (sx + m.hx) * 0.5;
  uy = ((sy + m.hy) - 0.5) * 0.5;
}

inline uint8_t bilinear(const ConstPlane& plane, int x0, int y0, double fx, double fy) {
  return static_cast<uint8_t>(bilinear(plane.data, plane.stride, x0, y0, fx, fy));
}

}  // namespace

Mapping warp_detail::make_mapping(const WarpTransform& t, double zoom, int width, int height) {
  Mapping m;
  sincos(t.angle, &m.s, &m.c);
  m.cx = width * 0.5;
  m.cy = height * 0.5;
  m.dx = t.dx;
  m.dy = t.dy;
  m.zoom = zoom;
  m.hx = (0.5 * m.s) * zoom;
  m.hy = (0.5 * m.c) * zoom;
  return m;
}

RowSpan warp_detail::clip_rows(RowSpan rows, int height) {
  return {std::max(rows.first, 0), std::min(rows.end, height)};
}

double* warp_detail::warp_thread_scratch(size_t count) {
  thread_local std::vector<double> scratch;
  try {
    if (scratch.size() < count) scratch.resize(count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return scratch.data();
}

// Columns in pairs, as the walk is defined: both luma samples of a pair,
// then on even rows the chroma of the pair's block from the mapping of its
// left pixel.
void warp_yuv420_scalar(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom, RowSpan rows) {
  // Copies, so that the byte stores cannot alias the views.
  const ConstYuv420 s = src;
  const Yuv420 d = dst;
  const int width = d.y.width;
  const int height = d.y.height;
  if (width <= 0 || height <= 0) return;
  const Mapping m = warp_detail::make_mapping(t, zoom, width, height);
  const RowSpan span = warp_detail::clip_rows(rows, height);
  for (int y = span.first; y < span.end; ++y) {
    uint8_t* out_y = d.y.data + static_cast<ptrdiff_t>(y) * d.y.stride;
    const bool chroma_row = (y % 2 == 0) && y / 2 < d.u.height;
    uint8_t* out_u = d.u.data + static_cast<ptrdiff_t>(y / 2) * d.u.stride;
    uint8_t* out_v = d.v.data + static_cast<ptrdiff_t>(y / 2) * d.v.stride;
    for (int j = 0; j < width; j += 2) {
      double sx0 = 0, sy0 = 0;
      for (int x = j; x < j + 2 && x < width; ++x) {
        double sx, sy;
        map_point(m, x, y, sx, sy);
        if (x == j) {
          sx0 = sx;
          sy0 = sy;
        }
        int x0, y0;
        double fx, fy;
        out_y[x] = locate(sx, sy, s.y.width, s.y.height, x0, y0, fx, fy)
                       ? bilinear(s.y, x0, y0, fx, fy)
                       : kLumaFill;
      }
      if (!chroma_row || j / 2 >= d.u.width) continue;
      double ux, uy;
      chroma_position(m, sx0, sy0, ux, uy);
      int x0, y0;
      double fx, fy;
      // U and V share their size, position and weights.
      if (locate(ux, uy, s.u.width, s.u.height, x0, y0, fx, fy)) {
        out_u[j / 2] = bilinear(s.u, x0, y0, fx, fy);
        out_v[j / 2] = bilinear(s.v, x0, y0, fx, fy);
      } else {
        out_u[j / 2] = kChromaFill;
        out_v[j / 2] = kChromaFill;
      }
    }
  }
}

void warp_yuv420(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t, double zoom) {
  warp_kernels().warp(src, dst, t, zoom, RowSpan{0, dst.y.height});
}

void warp_yuv420(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t, double zoom,
                 RowSpan rows) {
  warp_kernels().warp(src, dst, t, zoom, rows);
}

void warp_yuv420(const uint8_t* src_y, int src_w, int src_h, int src_y_stride, const uint8_t* src_u,
                 int src_u_stride, double dx, double dy, double angle, double zoom,
                 const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int width, int height, int dst_y_stride, int dst_u_stride,
                 int dst_v_stride) {
  const uint8_t* const src_planes[3] = {src_y, src_u, src_v};
  const int src_strides[3] = {src_y_stride, src_u_stride, src_v_stride};
  uint8_t* const dst_planes[3] = {dst_y, dst_u, dst_v};
  const int dst_strides[3] = {dst_y_stride, dst_u_stride, dst_v_stride};
  warp_yuv420(const_yuv420(src_planes, src_strides, src_w, src_h),
              yuv420(dst_planes, dst_strides, width, height), WarpTransform{dx, dy, angle}, zoom);
}

namespace {

constexpr auto kTables = kernel_tables(WarpKernels{warp_yuv420_scalar});

}  // namespace

const WarpKernels& warp_kernels() { return kTables[cpu_features()]; }

const WarpKernels& warp_kernels_for(unsigned features) {
  return kTables[features % kCpuFeatureSets];
}
