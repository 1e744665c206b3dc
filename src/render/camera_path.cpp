#include "render/camera_path.h"

#include <algorithm>
#include <cmath>

int half_window(int strength) { return std::max(1, (3 * strength) / 2 + 1); }

namespace {

// Pose i of the path extended beyond both ends by odd reflection about the
// end poses, so that a path moving at constant speed keeps its speed there:
// i < 0 gives 2 raw[0] - raw[-i], i > n - 1 gives 2 raw[n-1] - raw[2(n-1) - i].
CameraPose extended_pose(const CameraPose* raw, int n, int i) {
  const auto reflect = [](const CameraPose& end, const CameraPose& p) {
    return CameraPose{2 * end.x - p.x, 2 * end.y - p.y, 2 * end.angle - p.angle};
  };
  if (i < 0) return reflect(raw[0], raw[-i]);
  if (i > n - 1) return reflect(raw[n - 1], raw[2 * (n - 1) - i]);
  return raw[i];
}

}  // namespace

std::vector<CameraPose> average_path(const CameraPose* raw, int n, int strength) {
  std::vector<CameraPose> smoothed(static_cast<size_t>(std::max(n, 0)));
  // The reflection reaches back at most n - 1 poses: a path shorter than
  // the window is averaged over what it has on both sides.
  const int h = std::min(half_window(strength), std::max(n - 1, 0));
  for (int k = 0; k < n; ++k) {
    // Each window is summed afresh, so a pose never depends on a running total.
    double sx = 0.0, sy = 0.0, sa = 0.0;
    for (int i = k - h; i <= k + h; ++i) {
      const CameraPose p = extended_pose(raw, n, i);
      sx += p.x;
      sy += p.y;
      sa += p.angle;
    }
    const double count = 2 * h + 1;
    smoothed[k] = CameraPose{sx / count, sy / count, sa / count};
  }
  return smoothed;
}

std::vector<CameraPose> smooth_path(const std::vector<CameraPose>& raw, int strength) {
  return average_path(raw.data(), static_cast<int>(raw.size()), strength);
}

// A pose (t, a) means: pixel p of the frame shows the scene point
// R(a)(p - c) + c + t, with R(a) = [[cos a, -sin a], [sin a, cos a]] (y down)
// and c the centre. The estimator reports the motion of a later frame against
// an earlier one in that sense: the content at p of the later frame sat at
// c + R(rotation)(p - c) + d in the earlier one, which for poses (t0, a0) and
// (t1, a1) gives rotation = a1 - a0 and d = R(-a0)(t1 - t0); the path adds
// those steps up.
//
// The warp reads source point q = c + R(-angle)(o - c - d) for output pixel o
// (at zoom 1). Output pixel o must show what a camera at the smoothed pose
// (ts, as) would see there, while the source frame was taken at the raw pose
// (tr, ar): R(ar)(q - c) + tr = R(as)(o - c) + ts, so
//   q - c = R(as - ar)(o - c) + R(-ar)(ts - tr).
// Matching the two forms: angle = ar - as and d = R(-as)(tr - ts). This is
// exactly the motion the estimator would report from the smoothed view to
// the raw frame, which the warp then takes out. A zoom z below 1 magnifies
// the smoothed view about the centre: q = c + R(-angle)(z (o - c) - d), so d
// stays in source pixels and the whole correction is made at any zoom.
std::vector<WarpTransform> warp_transforms(const std::vector<CameraPose>& raw,
                                           const std::vector<CameraPose>& smoothed) {
  const size_t n = std::min(raw.size(), smoothed.size());
  std::vector<WarpTransform> warps(n);
  for (size_t k = 0; k < n; ++k) {
    const double ex = raw[k].x - smoothed[k].x;
    const double ey = raw[k].y - smoothed[k].y;
    const double c = std::cos(smoothed[k].angle);
    const double s = std::sin(smoothed[k].angle);
    warps[k] = WarpTransform{c * ex + s * ey, c * ey - s * ex, raw[k].angle - smoothed[k].angle};
  }
  return warps;
}
