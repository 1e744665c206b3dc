// Choosing, reading and smoothing the camera path, and the per-frame warps.
#pragma once

#include <vector>

#include "analysis/transforms_file.h"

struct Session;

// The warp of one frame: translation in full-resolution pixels and angle in
// radians, in the conventions of warp_yuv420.
struct WarpTransform {
  double dx;
  double dy;
  double angle;
};

// The transforms file to read, or false when no source names one. May
// overwrite the session's `transforms_path`. out holds 1024 bytes.
[[nodiscard]] bool resolve_transforms_path(Session* session, char* out);

// (3 * strength) / 2 + 1, at least 1.
int half_window(int strength);

// Centred moving average over 2h + 1 poses, cut at both ends.
std::vector<CameraPose> smooth_path(const std::vector<CameraPose>& raw, int strength);

// Frame k's warp moves its content from where the raw path put it to where
// the smoothed path would put it.
std::vector<WarpTransform> warp_transforms(const std::vector<CameraPose>& raw,
                                           const std::vector<CameraPose>& smoothed);
