// The stabilize pass's two pixel kernels: their scalar references, the
// faster variants, and the table that holds the ones this CPU runs. Every
// variant gives the reference's bytes; the tests hold them to it.
#pragma once

#include <cstddef>

#include "common/cpu.h"
#include "common/plane.h"
#include "render/warp.h"

// Renders dst from src as warp_yuv420 does.
using WarpFn = void (*)(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom);
// The sharpened plane into `out` of the same size, which must not overlap
// `plane`. Width and height at least 1.
using UnsharpFn = void (*)(const ConstPlane& plane, const Plane& out);

// The sharpen adds this share of each sample's difference from the mean of
// its 3x3 block: 0.6 x L / 9 with L = 9c - the block's sum (8c minus the
// eight neighbours). The warp's bilinear sampling keeps about two thirds of
// a frame's fine detail, which this gives back; 0.6 x L alone multiplied it
// several times over.
constexpr double kSharpenAmount = 0.6;
constexpr double kSharpenWindow = 9.0;  // samples of the block's mean

// The change of one sample: the share, plus one half, truncated toward zero.
constexpr int sharpen_delta(int laplace) {
  return static_cast<int>(kSharpenAmount * (laplace / kSharpenWindow) + 0.5);
}

struct WarpKernels {
  WarpFn warp;
  UnsharpFn unsharp;
};

// The table for cpu_features(): the references, upgraded by each level the
// features allow. One table per feature set, all filled at compile time.
const WarpKernels& warp_kernels();

void warp_yuv420_scalar(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                        double zoom);
void unsharp_y_scalar(const ConstPlane& plane, const Plane& out);

#if MORVANE_X86_SIMD
void warp_yuv420_sse41(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                       double zoom);
void warp_yuv420_avx2(const ConstYuv420& src, const Yuv420& dst, const WarpTransform& t,
                      double zoom);
void unsharp_y_sse2(const ConstPlane& plane, const Plane& out);
void unsharp_y_avx2(const ConstPlane& plane, const Plane& out);
#endif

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

// Room for `count` doubles, kept per thread and grown across calls, so a
// warp allocates on a thread's first frame only; nullptr when it cannot grow.
double* warp_thread_scratch(size_t count);

}  // namespace warp_detail
