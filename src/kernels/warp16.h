// The frame warp for pictures of more than 8 bits per sample, each sample
// in a uint16_t, in any planar chroma layout (4:2:0, 4:2:2, 4:4:4): the
// 8-bit warp's mapping and arithmetic, with the fill and the ceiling of
// the picture's depth. Its scalar reference, its kernel table and the entry
// point that calls through it; every variant gives the reference's samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/plane.h"
#include "kernels/warp.h"
#include "kernels/warp_transform.h"

// What the samples of a picture are: bits per sample (9 to 16; 8 gives the
// 8-bit warp's values, for comparison) and how many times its chroma planes
// are halved across and down (FFmpeg's log2_chroma_w and log2_chroma_h:
// 1 and 1 for 4:2:0, 1 and 0 for 4:2:2, 0 and 0 for 4:4:4; each 0 to 2).
struct Yuv16Format {
  int depth;
  int log2_chroma_w;
  int log2_chroma_h;
};

constexpr Yuv16Format kYuv420p10{10, 1, 1};
constexpr Yuv16Format kYuv422p10{10, 1, 0};
constexpr Yuv16Format kYuv444p10{10, 0, 0};

// The largest sample of a depth, and the chroma fill (black, as 128 is at
// 8 bits). Depths outside 8 to 16 count as the nearest of them.
constexpr int sample_max(int depth) { return (1 << (depth < 8 ? 8 : depth > 16 ? 16 : depth)) - 1; }
constexpr uint16_t chroma_fill(int depth) {
  return static_cast<uint16_t>((sample_max(depth) + 1) / 2);
}
constexpr uint16_t kLumaFill16 = 0;

struct ConstYuv16 {
  ConstPlane16 y, u, v;
};

struct Yuv16 {
  Plane16 y, u, v;

  operator ConstYuv16() const { return {y, u, v}; }
};

// Samples of a chroma plane along a luma extent, rounded up as FFmpeg sizes
// its planes.
constexpr int chroma_extent(int luma, int log2) { return -((-luma) >> log2); }

// From a frame's plane pointers and line sizes (in bytes, as FFmpeg gives
// them), in the order Y, U, V; chroma planes as FFmpeg sizes them.
ConstYuv16 const_yuv16(const uint8_t* const data[3], const int linesize[3], int width, int height,
                       const Yuv16Format& format);
Yuv16 yuv16(uint8_t* const data[3], const int linesize[3], int width, int height,
            const Yuv16Format& format);

// Renders the luma rows `rows` of dst (clipped to its height) from src by
// inverse mapping through t and zoom, and the chroma rows that belong to
// them: chroma row i is that of luma row i << log2_chroma_h, so bands that
// cover the rows once give the whole frame's samples. The luma size of dst
// defines the centre; every chroma sample of dst's chroma planes is written,
// whatever their size. Source and destination share the format and must
// not overlap. Cannot fail; allocates nothing after the first call on a
// thread.
//
// Chroma is sited as the 8-bit warp sites 4:2:0 (see warp_detail::Mapping):
// a chroma sample shares the column of the left luma sample of its block
// and, when the chroma is halved down, lies half-way between the block's
// rows. The output chroma sample (k, i) thus sits at luma
// (k << log2_chroma_w, (i << log2_chroma_h) + o), o = ((1 << log2_chroma_h)
// - 1) / 2, and a source luma position (px, py) is the chroma position
// (px / 2^log2_chroma_w, (py - o) / 2^log2_chroma_h). An identity warp
// copies chroma exactly in every layout.
using Warp16Fn = void (*)(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                          const WarpTransform& t, double zoom, RowSpan rows);

struct Warp16Kernels {
  Warp16Fn warp;
};

// The table for cpu_features(), and the table of one feature set.
const Warp16Kernels& warp16_kernels();
const Warp16Kernels& warp16_kernels_for(unsigned features);

void warp_yuv16_scalar(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                       const WarpTransform& t, double zoom, RowSpan rows);

void warp_yuv16(const ConstYuv16& src, const Yuv16& dst, const Yuv16Format& format,
                const WarpTransform& t, double zoom, RowSpan rows);

namespace warp16_detail {

// The per-frame constants of the chroma planes' mapping, shared by every
// variant: the chroma position of the sample whose sited luma column maps
// to (sx, sy) is ((sx + hx) * scale_x, ((sy + hy) - offset) * scale_y).
// For 4:2:0 these are the 8-bit warp's own steps, so depth 8 gives its
// bytes; where a direction is not halved its steps add 0 and scale by 1,
// which changes no double.
struct Siting {
  double hx, hy;  // source step of the sample's offset o below its row
  double offset;  // o
  double scale_x, scale_y;
  int log2_w, log2_h;
};

Siting siting_of(const warp_detail::Mapping& m, const Yuv16Format& format);

// What every variant works out once per call: the mapping, the chroma
// siting, the depth's ceiling and chroma fill, and the rows to render.
struct Frame {
  warp_detail::Mapping m;
  Siting siting;
  int max;
  uint16_t fill;
  RowSpan span;
};

// False when dst has no sample to write.
bool frame_of(const Yuv16& dst, const Yuv16Format& format, const WarpTransform& t, double zoom,
              RowSpan rows, Frame& frame);

// The rows of a call, as every variant walks them: row(y, out_y, out_u,
// out_v) renders luma row y of the span into out_y and, unless out_u is
// null, the chroma row it carries into out_u and out_v. Each variant
// instantiates it with a lambda of its own, so no two files share a copy.
template <class Row>
__attribute__((always_inline)) inline void walk_rows(const Yuv16& d, const Frame& f, Row&& row) {
  const int log2_h = f.siting.log2_h;
  for (int y = f.span.first; y < f.span.end; ++y) {
    uint16_t* out_u = nullptr;
    uint16_t* out_v = nullptr;
    const int c = y >> log2_h;
    if ((y & ((1 << log2_h) - 1)) == 0 && c < d.u.height) {
      out_u = d.u.data + static_cast<ptrdiff_t>(c) * d.u.stride;
      out_v = d.v.data + static_cast<ptrdiff_t>(c) * d.v.stride;
    }
    // One call, so that the row inlines into its variant's loop.
    row(y, d.y.data + static_cast<ptrdiff_t>(y) * d.y.stride, out_u, out_v);
  }
}

}  // namespace warp16_detail
