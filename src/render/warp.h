// Frame warp (translation, rotation about the centre, zoom; bilinear) and
// luma sharpening. Scalar references plus dispatched faster variants that
// give identical output.
#pragma once

#include <cstdint>

void warp_yuv420(const uint8_t* src_y, int src_w, int src_h, int src_y_stride, const uint8_t* src_u,
                 int src_u_stride, double dx, double dy, double angle, double zoom,
                 const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int width, int height, int dst_y_stride, int dst_u_stride,
                 int dst_v_stride);

// In place; allocates its own work buffer (left unchanged when it cannot).
void unsharp_y(uint8_t* plane, int width, int height, int stride);
// The same with a caller-owned work buffer of at least width * height bytes.
void unsharp_y(uint8_t* plane, int width, int height, int stride, uint8_t* work);
