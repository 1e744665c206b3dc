// The kernels' entry points with buffers of their own, for tests and
// benchmarks. The passes own their buffers and reuse them across frames, so
// these forms have no place in the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/motion.h"
#include "kernels/motion.h"
#include "kernels/sharpen.h"

inline MotionEstimate detect_frame_motion(const uint8_t* previous, const uint8_t* current,
                                          int width, int height) {
  MotionScratch scratch;
  return detect_frame_motion(previous, current, width, height, scratch);
}

inline void boxblur3(uint8_t* plane, int width, int height) {
  if (width < 1 || height < 1) return;
  std::vector<uint8_t> work(static_cast<size_t>(width) * static_cast<size_t>(height));
  boxblur3(plane, width, height, work.data());
}

inline void unsharp_y(const Plane& plane) {
  if (plane.width < 1 || plane.height < 1) return;
  std::vector<uint8_t> work(static_cast<size_t>(plane.width) * static_cast<size_t>(plane.height));
  unsharp_y(plane, work.data());
}
