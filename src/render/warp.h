// Frame warp (translation, rotation about the centre, zoom; bilinear) and
// luma sharpening, through the kernel table of render/warp_kernels.h.
#pragma once

#include <cstdint>

#include "common/plane.h"
#include "render/warp_transform.h"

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

// The same with the planes, sizes and line sizes spelled out one by one, in
// the warp's documented argument order.
void warp_yuv420(const uint8_t* src_y, int src_w, int src_h, int src_y_stride, const uint8_t* src_u,
                 int src_u_stride, double dx, double dy, double angle, double zoom,
                 const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int width, int height, int dst_y_stride, int dst_u_stride,
                 int dst_v_stride);

// Sharpens the plane in place through a caller-owned work buffer of at
// least width * height bytes; without one the plane stays as it was.
void unsharp_y(const Plane& plane, uint8_t* work);
