// Block-matching motion estimator between two working pictures.
#pragma once

#include <cstdint>
#include <vector>

struct MotionEstimate {
  double dx = 0;          // working pixels; positive when the content moved left
  double dy = 0;          // working pixels; positive when the content moved up
  double rotation = 0;    // radians
  double peak_shift = 0;  // working pixels, longest block offset
};

// Per-call work space; a pass keeps one and hands it to every call so the
// hot loop allocates nothing. Results do not depend on its previous use.
struct MotionScratch {
  std::vector<double> ox, oy, rot, ex, ey, cx, cy, sort;
};

// `previous` is searched, blocks are cut from `current`; both packed
// width x height. Pictures smaller than 32 in either direction give zeros.
MotionEstimate detect_frame_motion(const uint8_t* previous, const uint8_t* current, int width,
                                   int height, MotionScratch& scratch);

// Median of count >= 1 values; the input keeps its order.
double med_d(const double* values, int count);

// 3x3 box blur in place of a packed picture, through a caller-owned buffer
// of at least width * height bytes; without one the picture stays as it was.
void boxblur3(uint8_t* plane, int width, int height, uint8_t* work);
