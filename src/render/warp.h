// Frame warp (translation, rotation about the centre, zoom; bilinear) and
// luma sharpening, through the kernel table of render/warp_kernels.h.
#pragma once

#include <cstdint>

// Renders one 4:2:0 frame by inverse mapping. Every output luma sample of
// width x height is written, and every chroma sample of the (width / 2) x
// (height / 2) chroma planes (for odd sizes the extra half column or row is
// left alone, so planes of exactly that size are never overrun). Source and
// destination must not overlap. Cannot fail; allocates nothing after the first
// call on a thread (the AVX2 variant keeps its column tables per thread).
void warp_yuv420(const uint8_t* src_y, int src_w, int src_h, int src_y_stride, const uint8_t* src_u,
                 int src_u_stride, double dx, double dy, double angle, double zoom,
                 const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int width, int height, int dst_y_stride, int dst_u_stride,
                 int dst_v_stride);

// In place; allocates its own work buffer (left unchanged when it cannot).
void unsharp_y(uint8_t* plane, int width, int height, int stride);
// The same with a caller-owned work buffer of at least width * height bytes.
void unsharp_y(uint8_t* plane, int width, int height, int stride, uint8_t* work);
