#include "render/camera_path.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

std::vector<Shot> shots_of(const std::vector<CameraPose>& path) {
  std::vector<Shot> shots;
  for (size_t k = 0; k < path.size(); ++k) {
    if (k == 0 || path[k].state == MotionState::kCut) shots.push_back({k, 0});
    ++shots.back().count;
  }
  return shots;
}

namespace {

struct Step {
  double x = 0, y = 0, angle = 0;
};

Step step_into(const std::vector<CameraPose>& path, size_t k) {
  return {path[k].x - path[k - 1].x, path[k].y - path[k - 1].y, path[k].angle - path[k - 1].angle};
}

Step between(const Step& a, const Step& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.angle + (b.angle - a.angle) * t};
}

// The steps into the poses of one shot after its first, the measured ones
// as read and each unmeasured one filled in.
void fill_shot(const std::vector<CameraPose>& raw, const Shot& shot, std::vector<Step>& steps) {
  const size_t first = shot.first, end = shot.first + shot.count;
  steps.assign(shot.count, Step{});
  size_t before = 0;  // the last measured step so far, 0 for none
  for (size_t k = first + 1; k < end; ++k) {
    if (raw[k].state != MotionState::kMeasured) continue;
    steps[k - first] = step_into(raw, k);
    // The gap since the measured step before this one.
    for (size_t g = (before ? before : first) + 1; g < k; ++g) {
      steps[g - first] =
          before ? between(steps[before - first], steps[k - first],
                           static_cast<double>(g - before) / static_cast<double>(k - before))
                 : steps[k - first];
    }
    before = k;
  }
  for (size_t g = (before ? before : end) + 1; g < end; ++g)
    steps[g - first] = steps[before - first];
}

}  // namespace

std::vector<CameraPose> fill_unmeasured(const std::vector<CameraPose>& raw) {
  std::vector<CameraPose> filled = raw;
  std::vector<Step> steps;
  // How far the filled path has come from the raw one: it changes only at a
  // filled step, so a path without any keeps its poses to the bit.
  Step offset;
  for (const Shot& shot : shots_of(raw)) {
    fill_shot(raw, shot, steps);
    for (size_t k = std::max<size_t>(shot.first, 1); k < shot.first + shot.count; ++k) {
      CameraPose& p = filled[k];
      if (raw[k].state == MotionState::kUnmeasured) {
        const Step& s = steps[k - shot.first];
        p.x = filled[k - 1].x + s.x;
        p.y = filled[k - 1].y + s.y;
        p.angle = filled[k - 1].angle + s.angle;
        offset = {p.x - raw[k].x, p.y - raw[k].y, p.angle - raw[k].angle};
      } else if (offset.x != 0 || offset.y != 0 || offset.angle != 0) {
        p.x = raw[k].x + offset.x;
        p.y = raw[k].y + offset.y;
        p.angle = raw[k].angle + offset.angle;
      }
    }
  }
  return filled;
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
