// The warp of one frame, as the camera path makes it and the warp applies it.
#pragma once

// Translation in full-resolution pixels and angle in radians, in the
// conventions of warp_yuv420.
struct WarpTransform {
  double dx;
  double dy;
  double angle;
};
