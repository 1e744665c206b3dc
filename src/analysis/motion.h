// Block-matching motion estimator between two working pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"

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

// Makes room in `scratch` for pictures of width x height once, before the
// first call, so that no call allocates: "oom" when memory runs out. A call
// with a scratch too small makes the room itself, and when that fails it
// throws std::bad_alloc rather than give an estimate it did not measure.
Status reserve_motion_scratch(MotionScratch& scratch, int width, int height);

// `previous` is searched, blocks are cut from `current`; both packed
// width x height. Pictures smaller than 32 in either direction give zeros.
// Each block's best whole offset is refined below a pixel
// (subpixel_offset); the rotation and the shift are medians over the
// refined offsets, `peak_shift` the longest whole offset.
MotionEstimate detect_frame_motion(const uint8_t* previous, const uint8_t* current, int width,
                                   int height, MotionScratch& scratch);

// Where between whole offsets a block's difference is least along one axis,
// from the differences one offset before, at, and one after its best whole
// offset: the bottom of a V of equal and opposite slopes through the three.
// The difference of two smooth pictures grows with the distance from the
// match, not with its square, so a V fits it better than a parabola. In
// -0.5 .. 0.5; 0 when the three are equal, and never so far that the V's
// bottom would lie below zero (an exact match stays where it is).
double subpixel_offset(uint64_t before, uint64_t at, uint64_t after);

// Median of count >= 1 values; the input keeps its order.
double med_d(const double* values, int count);
