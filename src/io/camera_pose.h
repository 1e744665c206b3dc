// One pose of a camera path: the camera's accumulated motion from the first
// frame to one frame. A path is a vector of them in frame order, its first
// pose all zero: the analysis builds it, the transforms file stores it, the
// render smooths it.
#pragma once

struct CameraPose {
  double x;      // full-resolution pixels
  double y;      // full-resolution pixels
  double angle;  // radians
};
