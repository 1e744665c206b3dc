// The camera path a stabilize job renders along: the moving average, or the
// L1-optimal path, which holds the camera still where the crop allows, pans
// at constant speed where it must and eases between the two, the way a
// camera on a tripod moves.
#pragma once

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "io/transforms_file.h"

// Which smoothing a job asked for (the options' "path").
enum PathKind : int32_t {
  PATH_AVERAGE = 0,  // the centred moving average
  PATH_OPTIMAL = 1,  // the L1-optimal path within the average's crop
};

// How far a planned path may stray from the raw one on each axis: pixels,
// pixels, radians.
struct PathMargin {
  double x = 0, y = 0, angle = 0;
};

// The L1-optimal path of one segment of raw poses: per axis, the path P
// that minimises 10 |D1 P| + |D2 P| + 100 |D3 P| (sums of the first,
// second and third differences) with |P - raw| <= margin at every pose.
// `angle_scale` (pixels per radian) puts the angle on the translations'
// scale. Long segments are solved in overlapping chains, one per thread,
// so time and memory grow linearly with the segment. Fails when the solver
// does not converge or a pose is not finite; `planned` is then left as it
// was.
Status plan_path(const CameraPose* raw, int n, const PathMargin& margin, double angle_scale,
                 std::vector<CameraPose>* planned);

// The margin for the optimal path within the zoom that the moving average
// `average` of `raw` needs at width x height: a box shaped like the
// average's largest excursion on each axis, as large as that zoom holds.
PathMargin margin_within_average(const CameraPose* raw, const CameraPose* average, int n, int width,
                                 int height);

// Pixels per radian of the frame's rotation about its centre, at its corners.
double angle_scale_of(int width, int height);

// A segment's path as the job renders it.
struct CameraPlan {
  std::vector<CameraPose> path;
  PathKind kind = PATH_AVERAGE;  // what was planned (an optimal plan that fails falls back)
  PathMargin margin;             // what the optimal path was held within
};

// The path of kind `kind` at `strength` for one segment of raw poses. The
// optimal path takes no more crop than the moving average at the same
// strength (or at a lower one, where that crops more); where the planner
// fails, the segment keeps the average.
CameraPlan plan_camera_path(const CameraPose* raw, int n, int strength, int32_t kind, int width,
                            int height);

// What a job renders along: the raw path with its unmeasured steps filled
// in (fill_unmeasured), each shot of it (shots_of) planned on its own by
// plan_camera_path, so that a cut starts afresh. The plan's kind is
// PATH_OPTIMAL only where every shot got its optimal path; its margin is the
// widest of the shots'.
struct ShotPlan {
  std::vector<CameraPose> raw;  // filled in
  CameraPlan plan;
};
ShotPlan plan_shots(const std::vector<CameraPose>& raw, int strength, int32_t kind, int width,
                    int height);

// What a planned path does at each pose: stands still (no axis moves by
// 0.05 pixels a frame), pans (no axis changes its speed by 0.01 pixels a
// frame) or eases between the two; the angle counts by its movement at the
// frame's corners.
enum class PathPart : uint8_t { kStill, kPan, kEase };
std::vector<PathPart> path_parts(const std::vector<CameraPose>& path, double angle_scale);
