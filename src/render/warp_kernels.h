// The stabilize pass's two pixel kernels: their scalar references, the
// faster variants, and the table that holds the ones this CPU runs. Every
// variant gives the reference's bytes; the tests hold them to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.h"

using WarpFn = void (*)(const uint8_t* src_y, int src_w, int src_h, int src_y_stride,
                        const uint8_t* src_u, int src_u_stride, double dx, double dy, double angle,
                        double zoom, const uint8_t* src_v, int src_v_stride, uint8_t* dst_y,
                        uint8_t* dst_u, uint8_t* dst_v, int width, int height, int dst_y_stride,
                        int dst_u_stride, int dst_v_stride);
// The sharpened plane, written packed (rows width bytes apart) into `out`,
// which must not overlap `plane`. width and height at least 1.
using UnsharpFn = void (*)(const uint8_t* plane, int width, int height, int stride, uint8_t* out);

struct WarpKernels {
  WarpFn warp;
  UnsharpFn unsharp;
};

// The table for cpu_features(): the references, upgraded by each level the
// features allow. One table per feature set, all filled at compile time.
const WarpKernels& warp_kernels();

void warp_yuv420_scalar(const uint8_t* src_y, int src_w, int src_h, int src_y_stride,
                        const uint8_t* src_u, int src_u_stride, double dx, double dy, double angle,
                        double zoom, const uint8_t* src_v, int src_v_stride, uint8_t* dst_y,
                        uint8_t* dst_u, uint8_t* dst_v, int width, int height, int dst_y_stride,
                        int dst_u_stride, int dst_v_stride);
void unsharp_y_scalar(const uint8_t* plane, int width, int height, int stride, uint8_t* out);

#if MORVANE_X86_SIMD
void warp_yuv420_sse41(const uint8_t* src_y, int src_w, int src_h, int src_y_stride,
                       const uint8_t* src_u, int src_u_stride, double dx, double dy, double angle,
                       double zoom, const uint8_t* src_v, int src_v_stride, uint8_t* dst_y,
                       uint8_t* dst_u, uint8_t* dst_v, int width, int height, int dst_y_stride,
                       int dst_u_stride, int dst_v_stride);
void warp_yuv420_avx2(const uint8_t* src_y, int src_w, int src_h, int src_y_stride,
                      const uint8_t* src_u, int src_u_stride, double dx, double dy, double angle,
                      double zoom, const uint8_t* src_v, int src_v_stride, uint8_t* dst_y,
                      uint8_t* dst_u, uint8_t* dst_v, int width, int height, int dst_y_stride,
                      int dst_u_stride, int dst_v_stride);

void unsharp_y_sse2(const uint8_t* plane, int width, int height, int stride, uint8_t* out);
void unsharp_y_avx2(const uint8_t* plane, int width, int height, int stride, uint8_t* out);
#endif

namespace warp_detail {

// Room for `count` doubles, kept per thread and grown across calls, so a
// warp allocates on a thread's first frame only; nullptr when it cannot grow.
double* warp_thread_scratch(size_t count);

// The per-frame constants of the mapping, shared by every variant so they
// all start from the same bits.
struct Mapping {
  double c, s;    // cosine and sine of the angle
  double cx, cy;  // output centre
  double dx, dy, zoom;
  // Source-plane step of half an output row down: the chroma sample of a
  // block sits there (see chroma_position).
  double hx, hy;
};

Mapping make_mapping(double dx, double dy, double angle, double zoom, int width, int height);

// Source luma position of output pixel (x, y), left to right in doubles.
inline void map_point(const Mapping& m, double x, double y, double& sx, double& sy) {
  const double X = (x - m.cx) - m.dx;
  const double Y = (y - m.cy) - m.dy;
  sx = ((m.c * X + m.s * Y) + m.cx - m.cx) * m.zoom + m.cx;
  sy = ((m.c * Y - m.s * X) + m.cy - m.cy) * m.zoom + m.cy;
}

// Chroma-plane position of the block whose top-left output pixel maps to
// (sx, sy). Chroma is taken as sited the way MPEG-2 and H.264 do it by
// default (and the way players read our libx264 output): each chroma sample
// shares the column of the block's left luma samples and lies half-way
// between its two rows. So the output sample of the block sits at luma
// (j, y + 0.5), which the affine mapping sends to (sx + hx, sy + hy); a
// source luma position (px, py) is chroma position (px / 2, (py - 0.5) / 2).
// With no transform this lands exactly on the source chroma sample of the
// same block, so chroma is copied, not blurred or shifted.
inline void chroma_position(const Mapping& m, double sx, double sy, double& ux, double& uy) {
  ux = (sx + m.hx) * 0.5;
  uy = ((sy + m.hy) - 0.5) * 0.5;
}

}  // namespace warp_detail
