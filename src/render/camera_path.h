// Smoothing the camera path and the per-frame warps it gives: arithmetic
// alone, which the command-line tool's report shares with the render.
#pragma once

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

// Frame k's warp moves its content from where the raw path put it to where
// the smoothed path would put it.
std::vector<WarpTransform> warp_transforms(const std::vector<CameraPose>& raw,
                                           const std::vector<CameraPose>& smoothed);
