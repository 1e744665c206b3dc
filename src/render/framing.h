// One zoom for the whole video that keeps empty borders out of view.
#pragma once

#include "kernels/warp_transform.h"

struct Framing {
  double zoom;          // sampling scale, 0.6 to 1
  double crop_percent;  // 0 to 40
};

// The zoom closest to 1 at which this one frame shows no border: the
// largest z in (0, 1] that keeps every sample inside the source, 0 when no
// zoom does. Frames whose value lies below the chosen zoom show borders.
double needed_zoom(const WarpTransform& t, int width, int height);

// The zoom closest to 1 at which the warp finds every output sample, luma
// and chroma, inside the source for every one of the transforms; 0.6
// (crop 40) when that would take more. crop_max: zoom 1, nothing examined.
Framing compute_zoom(const WarpTransform* transforms, int n, int width, int height, int crop_max);
