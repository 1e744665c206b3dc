// Smoothing the camera path and the per-frame warps it gives: arithmetic
// alone, which the command-line tool's report shares with the render; and
// the path's shots, and its unmeasured steps filled in, before it is
// planned shot by shot.
#pragma once

#include <cstddef>
#include <vector>

#include "io/camera_pose.h"
#include "kernels/warp_transform.h"

// (3 * strength) / 2 + 1, at least 1.
int half_window(int strength);

// Centred moving average over 2h + 1 poses of one segment of the path, which
// is extended beyond its ends by odd reflection: a window cut short there
// would slow a pan down to half its speed.
std::vector<CameraPose> average_path(const CameraPose* raw, int n, int strength);

// The same over a whole path.
std::vector<CameraPose> smooth_path(const std::vector<CameraPose>& raw, int strength);

// The path's shots: a cut (a pose whose step is kCut) starts a new one,
// and so does pose 0. Poses [first, first + count).
struct Shot {
  size_t first, count;
};
std::vector<Shot> shots_of(const std::vector<CameraPose>& path);

// The raw path with each step that could not be measured filled in from the
// measured steps of its shot: between two of them their linear
// interpolation, before the first or after the last the nearest one, zero in
// a shot without any. A still camera with a few unreadable frames stays
// still, and a pan goes on through them. Cuts and measured steps stay.
std::vector<CameraPose> fill_unmeasured(const std::vector<CameraPose>& raw);

// Frame k's warp moves its content from where the raw path put it to where
// the smoothed path would put it.
std::vector<WarpTransform> warp_transforms(const std::vector<CameraPose>& raw,
                                           const std::vector<CameraPose>& smoothed);
