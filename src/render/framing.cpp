#include "render/framing.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMinZoom = 0.6;
constexpr double kMinZoomCrop = 40.0;
// The warp's upper bounds are exclusive (a position on the last column or
// row needs the sample beyond it) and a position exactly on a bound can
// round to either side of it, so the zoom keeps every position this far (in
// source pixels) inside the bounds, far beyond the mapping's rounding.
constexpr double kSampleMargin = 1.0 / 1024;

// One axis of one plane, in luma pixels from the centre: the output
// positions from `first` to `last` whose samples the warp takes there, and
// the source positions from `lo` up to `hi` whose neighbourhood it finds
// inside.
struct Axis {
  double first, last, lo, hi;
};

// Source and output share one grid: the source positions the warp finds
// inside are the output's own span, kept kSampleMargin within it.
Axis axis(double first, double last) {
  return {first, last, first + kSampleMargin, last - kSampleMargin};
}

struct PlaneLimits {
  Axis x, y;
};

// Luma samples sit at the output pixels 0 .. W - 1 and need source
// positions 0 <= s < W - 1. A chroma sample of the block at (j, y) sits at
// luma (j, y + 0.5), j = 0 .. W - 2 and y = 0 .. H - 2 even; source position
// p is chroma position (p_x / 2, (p_y - 0.5) / 2), inside when 0 <= that <
// W / 2 - 1 (resp. H / 2 - 1), i.e. 0 <= p_x < W - 2 and 0.5 <= p_y < H - 1.5.
PlaneLimits luma_limits(int width, int height, double cx, double cy) {
  return {axis(-cx, (width - 1) - cx), axis(-cy, (height - 1) - cy)};
}

PlaneLimits chroma_limits(int width, int height, double cx, double cy) {
  const double last_x = 2.0 * (width / 2 - 1), last_y = 2.0 * (height / 2 - 1) + 0.5;
  return {axis(-cx, last_x - cx), axis(0.5 - cy, last_y - cy)};
}

// The largest zoom z in (0, 1] with lo <= z a - b <= hi, or 0 when there is
// none: the source offset of one output corner along one axis is z a - b,
// the corner turned (a) less the turned translation (b). A NaN passes, as
// such a frame is all fill at any zoom.
double largest_zoom(double a, double b, double lo, double hi) {
  double z = 1.0;
  if (a > 0) {
    z = std::min(z, (hi + b) / a);
    if ((lo + b) / a > z) return 0.0;
  } else if (a < 0) {
    z = std::min(z, (lo + b) / a);
    if ((hi + b) / a > z) return 0.0;
  } else if (-b < lo || -b > hi) {
    return 0.0;
  }
  return z > 0 ? z : 0.0;
}

// The warp reads output offset (u, v) at X = z u - dx, Y = z v - dy and
// (c X + s Y, c Y - s X), so along x a = c u + s v, b = c dx + s dy, and
// along y a = c v - s u, b = c dy - s dx. The mapping is affine: the four
// corners of each plane's sample positions bound all the others.
double frame_zoom(const WarpTransform& t, const PlaneLimits& plane, double c, double s) {
  double z = 1.0;
  const double bx = c * t.dx + s * t.dy;
  const double by = c * t.dy - s * t.dx;
  for (double u : {plane.x.first, plane.x.last}) {
    for (double v : {plane.y.first, plane.y.last}) {
      z = std::min(z, largest_zoom(c * u + s * v, bx, plane.x.lo, plane.x.hi));
      z = std::min(z, largest_zoom(c * v - s * u, by, plane.y.lo, plane.y.hi));
    }
  }
  return z;
}

}  // namespace

double needed_zoom(const WarpTransform& t, int width, int height) {
  const double cx = width * 0.5;
  const double cy = height * 0.5;
  const PlaneLimits planes[] = {luma_limits(width, height, cx, cy),
                                chroma_limits(width, height, cx, cy)};
  double s, c;
  sincos(t.angle, &s, &c);
  double z = 1.0;
  for (const PlaneLimits& plane : planes) z = std::min(z, frame_zoom(t, plane, c, s));
  return z;
}

Framing compute_zoom(const WarpTransform* transforms, int n, int width, int height, int crop_max) {
  if (crop_max) return Framing{1.0, 0.0};
  double zmin = 1.0;
  for (int k = 0; k < n; ++k) zmin = std::min(zmin, needed_zoom(transforms[k], width, height));
  if (zmin < kMinZoom) return Framing{kMinZoom, kMinZoomCrop};
  return Framing{zmin, std::max(0.0, (1.0 - zmin) * 100.0)};
}
