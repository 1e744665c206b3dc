// What an analysis makes of its measurements: the shakiness, the largest
// shift, and the mode and strength they suggest to the stabilize pass.
#pragma once

#include <vector>

#include "io/camera_pose.h"

// 0.6 x mean translation / (min(W, H) x 0.0625) + 0.4 x mean rotation /
// 0.02 radians, at most 1: a mean translation of one sixteenth of the
// shorter side per frame alone gives 0.6. The sums run over `pairs`
// analysed frame pairs, translation in full-resolution pixels.
double shakiness_of(double translation_sum, double rotation_sum, int pairs, int width, int height);

// The shakiness of a camera path: each measured step's departure from the
// mean of the measured steps of its shot within 7 pairs of it (the step
// itself where fewer than 3 are), so that a steady pan reads as no shake,
// through the formula above over the measured steps alone; 0 when none is
// measured.
double shakiness_of(const std::vector<CameraPose>& path, int width, int height);

// How many of a path's steps (one per frame pair) were not measured, or
// were cuts.
struct PathMarks {
  int pairs = 0, unmeasured = 0, cuts = 0;
};
PathMarks marks_of(const std::vector<CameraPose>& path);

// The largest block shift in full-resolution pixels: the working picture's
// `largest_peak` scaled by W / w.
double max_shift_px_of(double largest_peak, int width, int working_width);

// "optical" above a shakiness of 0.4, else "smooth" (a NaN gives "smooth").
const char* suggested_mode(double shakiness);

// 10 x shakiness + 0.5, truncated, then limited to 2..10 (a NaN gives 2);
// 0 when more than half of the frame pairs could not be measured, since
// then the path says little about the shake.
int suggested_strength(double shakiness, int pairs = 0, int unmeasured = 0);
