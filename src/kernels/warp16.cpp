// The 16-bit warp's scalar reference, its kernel table and the entry point
// that calls through it. The reference takes the 8-bit warp's steps in the
// same order; the tests hold the faster variants to its samples.
#include "kernels/warp16.h"

#include <algorithm>
#include <cstddef>

#include "kernels/tables.h"
#include "kernels/warp_point.h"
#include "kernels/x86/warp16_x86.h"

using warp16_detail::Siting;
using warp_detail::Mapping;

namespace {

ConstPlane16 plane_of(const uint8_t* data, int linesize, int width, int height) {
  return {reinterpret_cast<const uint16_t*>(data), linesize / 2, width, height};
}

inline uint16_t sample_at(const ConstPlane16& p, double x, double y, int max, uint16_t fill) {
  int x0, y0;
  double fx, fy;
  if (!locate(x, y, p.width, p.height, x0, y0, fx, fy)) return fill;
  return static_cast<uint16_t>(std::min(bilinear(p.data, p.stride, x0, y0, fx, fy), max));
}

}  // namespace

ConstYuv16 const_yuv16(const uint8_t* const data[3], const int linesize[3], int width, int height,
                       const Yuv16Format& format) {
  const int cw = chroma_extent(width, format.log2_chroma_w);
  const int ch = chroma_extent(height, format.log2_chroma_h);
  return {plane_of(data[0], linesize[0], width, height), plane_of(data[1], linesize[1], cw, ch),
          plane_of(data[2], linesize[2], cw, ch)};
}

Yuv16 yuv16(uint8_t* const data[3], const int linesize[3], int width, int height,
            const Yuv16Format& format) {
  const ConstYuv16 c = const_yuv16(data, linesize, width, height, format);
  // The planes are the caller's to write; the views above only read them.
  auto writable = [](const ConstPlane16& p) {
    return Plane16{const_cast<uint16_t*>(p.data), p.stride, p.width, p.height};
  };
  return {writable(c.y), writable(c.u), writable(c.v)};
}

Siting warp16_detail::siting_of(const Mapping& m, const Yuv16Format& format) {
  Siting s;
  s.log2_w = std::clamp(format.log2_chroma_w, 0, 2);
  s.log2_h = std::clamp(format.log2_chroma_h, 0, 2);
  s.offset = ((1 << s.log2_h) - 1) * 0.5;
  // The 8-bit mapping's hx and hy, for the offset of this layout.
  s.hx = (s.offset * m.s) * m.zoom;
  s.hy = (s.offset * m.c) * m.zoom;
  s.scale_x = 1.0 / (1 << s.log2_w);
  s.scale_y = 1.0 / (1 << s.log2_h);
  return s;
}

bool warp16_detail::frame_of(const Yuv16& dst, const Yuv16Format& format, const WarpTransform& t,
                             double zoom, RowSpan rows, Frame& f) {
  if (dst.y.width <= 0 || dst.y.height <= 0) return false;
  f.m = warp_detail::make_mapping(t, zoom, dst.y.width, dst.y.height);
  f.siting = siting_of(f.m, format);
  f.max = sample_max(format.depth);
  f.fill = chroma_fill(format.depth);
  f.span = warp_detail::clip_rows(rows, dst.y.height);
  return true;
}

// Each luma row, then the chroma row it carries, each chroma sample from the
// mapping of its sited luma column as the 8-bit walk maps a pair's left
// pixel.
void warp_yuv16_scalar(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                       const WarpTransform& t, double zoom, RowSpan rows) {
  // Copies, so that the sample stores cannot alias the views.
  const ConstYuv16 s = src;
  const Yuv16 d = dst;
  warp16_detail::Frame f;
  if (!warp16_detail::frame_of(d, format, t, zoom, rows, f)) return;
  const Mapping& m = f.m;
  const Siting& cs = f.siting;
  const int width = d.y.width;
  warp16_detail::walk_rows(d, f, [&](int y, uint16_t* out_y, uint16_t* out_u, uint16_t* out_v) {
    for (int x = 0; x < width; ++x) {
      double sx, sy;
      map_point(m, x, y, sx, sy);
      out_y[x] = sample_at(s.y, sx, sy, f.max, kLumaFill16);
    }
    if (!out_u) return;
    for (int k = 0; k < d.u.width; ++k) {
      double sx, sy;
      map_point(m, static_cast<double>(k << cs.log2_w), y, sx, sy);
      const double ux = (sx + cs.hx) * cs.scale_x;
      const double uy = ((sy + cs.hy) - cs.offset) * cs.scale_y;
      int x0, y0;
      double fx, fy;
      // U and V share their size, position and weights.
      if (locate(ux, uy, s.u.width, s.u.height, x0, y0, fx, fy)) {
        out_u[k] =
            static_cast<uint16_t>(std::min(bilinear(s.u.data, s.u.stride, x0, y0, fx, fy), f.max));
        out_v[k] =
            static_cast<uint16_t>(std::min(bilinear(s.v.data, s.v.stride, x0, y0, fx, fy), f.max));
      } else {
        out_u[k] = f.fill;
        out_v[k] = f.fill;
      }
    }
  });
}

void warp_yuv16(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                const WarpTransform& t, double zoom, RowSpan rows) {
  warp16_kernels().warp(src, dst, format, t, zoom, rows);
}

namespace {

constexpr auto kTables = kernel_tables(Warp16Kernels{warp_yuv16_scalar});

}  // namespace

const Warp16Kernels& warp16_kernels() { return kTables[cpu_features()]; }

const Warp16Kernels& warp16_kernels_for(unsigned features) {
  return kTables[features % kCpuFeatureSets];
}
