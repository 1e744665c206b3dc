// Views of one plane of 8-bit samples: width x height samples whose rows
// start `stride` bytes apart. The pixel kernels take these instead of loose
// pointers, sizes and line sizes.
#pragma once

#include <cstdint>

struct ConstPlane {
  const uint8_t* data;
  int stride;
  int width;
  int height;
};

struct Plane {
  uint8_t* data;
  int stride;
  int width;
  int height;

  operator ConstPlane() const { return {data, stride, width, height}; }
};

// The same for samples of 9 to 16 bits, each in a uint16_t as FFmpeg's
// planar formats of those depths keep them; `stride` counts samples, not
// bytes.
struct ConstPlane16 {
  const uint16_t* data;
  int stride;
  int width;
  int height;
};

struct Plane16 {
  uint16_t* data;
  int stride;
  int width;
  int height;

  operator ConstPlane16() const { return {data, stride, width, height}; }
};

// Rows [first, end) of a picture: the share of a frame's work that one
// kernel call does, so that bands of one frame can run side by side.
struct RowSpan {
  int first;
  int end;
};
