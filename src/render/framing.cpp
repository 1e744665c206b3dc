#include "render/framing.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kMinZoom = 0.6;
constexpr double kMinZoomCrop = 40.0;
// Keeps the divisions finite for a frame whose corners all map to the centre.
constexpr double kOffsetFloor = 1e-9;
}  // namespace

Framing compute_zoom(const WarpTransform* transforms, int n, int width, int height, int crop_max) {
  if (crop_max) return Framing{1.0, 0.0};
  const double cx = width * 0.5;
  const double cy = height * 0.5;
  const double corners[4][2] = {{0.0, 0.0},
                                {static_cast<double>(width), 0.0},
                                {0.0, static_cast<double>(height)},
                                {static_cast<double>(width), static_cast<double>(height)}};
  double zmin = 1.0;
  for (int k = 0; k < n; ++k) {
    const WarpTransform& t = transforms[k];
    double s, c;
    sincos(t.angle, &s, &c);
    double max_x = kOffsetFloor;
    double max_y = kOffsetFloor;
    for (const auto& corner : corners) {
      const double x = corner[0] - cx - t.dx;
      const double y = corner[1] - cy - t.dy;
      // The centre goes in and out again in floating point, as in the warp.
      const double ox = std::fabs((c * x + s * y + cx) - cx);
      const double oy = std::fabs((-s * x + c * y + cy) - cy);
      max_x = std::max(max_x, ox);
      max_y = std::max(max_y, oy);
    }
    const double z = std::min({1.0, cx / max_x, cy / max_y});
    zmin = std::min(zmin, z);
  }
  if (zmin < kMinZoom) return Framing{kMinZoom, kMinZoomCrop};
  return Framing{zmin, std::max(0.0, (1.0 - zmin) * 100.0)};
}
