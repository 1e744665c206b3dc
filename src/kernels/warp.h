// The frame warp (translation, rotation about the centre, zoom; bilinear):
// its scalar reference, its kernel table and the entry points that call
// through it. Every variant gives the reference's bytes; the tests hold them
// to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/plane.h"
#include "kernels/warp_transform.h"

// What a sample whose 2x2 neighbourhood leaves the source becomes: black.
constexpr uint8_t kLumaFill = 0;
constexpr uint8_t kChromaFill = 128;

// The planes of a 4:2:0 picture: luma width x height, each chroma plane
// (width / 2) x (height / 2), as const_yuv420 and yuv420 make them.
struct ConstYuv420 {
  ConstPlane y, u, v;
};

struct Yuv420 {
  Plane y, u, v;

  operator ConstYuv420() const { return {y, u, v}; }
};

// From a frame's plane pointers and line sizes, in the order Y, U, V.
inline ConstYuv420 const_yuv420(const uint8_t* const data[3], const int linesize[3], int width,
                                int height) {
  return {{data[0], linesize[0], width, height},
          {data[1], linesize[1], width / 2, height / 2},
          {data[2], linesize[2], width / 2, height / 2}};
}

inline Yuv420 yuv420(uint8_t* const data[3], const int linesize[3], int width, int height) {
  return {{data[0], linesize[0], width, height},
          {data[1], linesize[1], width / 2, height / 2},
          {data[2], linesize[2], width / 2, height / 2}};
}

// Renders dst from src by inverse mapping through t and zoom; the luma size
// of dst is the output size that defines the centre. Every sample of the
// three planes of dst is written; for odd sizes the luma's last half block
// has no chroma sample, so chroma planes of exactly (width / 2) x
// (height / 2) are never overrun. Source and destination must not overlap.
// Cannot fail; allocates nothing after the first call on a thread (the AVX2
// variant keeps its column tables per thread).
void warp_yuv420(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t, double zoom);

// The same for the luma rows `rows` of dst only (clipped to its height) and
// the chroma rows of the even ones among them: the mapping is the whole
// frame's, so bands that cover the rows once give the whole frame's bytes.
void warp_yuv420(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t, double zoom,
                 RowSpan rows);

// The same with the planes, sizes and line sizes spelled out one by one, in
// the warp's documented argument order.
void warp_yuv420(const uint8_t* src_y, int src_w, int src_h, int src_y_stride, const uint8_t* src_u,
                 int src_u_stride, double dx, double dy, double angle, double zoom,
                 const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int width, int height, int dst_y_stride, int dst_u_stride,
                 int dst_v_stride);

// Renders the rows `rows` of dst from src as warp_yuv420 does.
using WarpFn = void (*)(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom, RowSpan rows);

struct WarpKernels {
  WarpFn warp;
};

// The table for cpu_features(): the reference, upgraded by each level the
// features allow. One table per feature set, all filled at compile time.
const WarpKernels& warp_kernels();
// The table of one feature set, whatever this CPU has.
const WarpKernels& warp_kernels_for(unsigned features);

void warp_yuv420_scalar(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom, RowSpan rows);

namespace warp_detail {

// The per-frame constants of the mapping, shared by every variant so they
// all start from the same bits.
struct Mapping {
  double c, s;    // cosine and sine of the angle
  double cx, cy;  // output centre
  double dx, dy, zoom;
  // Source-plane step of half an output row down, where the chroma sample
  // of a block sits. Chroma is taken as sited the way MPEG-2 and H.264 do it
  // by default (and the way players read our libx264 output): each chroma
  // sample shares the column of the block's left luma samples and lies
  // half-way between its two rows. So the output sample of the block whose
  // top-left pixel (j, y) maps to (sx, sy) sits at luma (j, y + 0.5), which
  // the affine mapping sends to (sx + hx, sy + hy); and a source luma
  // position (px, py) is chroma position (px / 2, (py - 0.5) / 2). With no
  // transform this lands exactly on the source chroma sample of the same
  // block, so chroma is copied, not blurred or shifted.
  double hx, hy;
};

Mapping make_mapping(const WarpTransform& t, double zoom, int width, int height);

// `rows` within [0, height).
RowSpan clip_rows(RowSpan rows, int height);

// Room for `count` doubles, kept per thread and grown across calls, so a
// warp allocates on a thread's first frame only; nullptr when it cannot grow.
double* warp_thread_scratch(size_t count);

}  // namespace warp_detail
