// What a report shows, frame by frame, worked out once for all its forms:
// the path the render followed, the correction it applied, where borders
// show, the motion before and after, and what makes the numbers doubtful.
#pragma once

#include <string>
#include <vector>

#include "kernels/warp_transform.h"
#include "render/framing.h"
#include "render/path_planner.h"
#include "report.h"

constexpr double kDegreesPerRadian = 57.295779513082320876798;

struct ReportRow {
  int frame;
  double time_s;
  CameraPose camera, smoothed;  // angles in radians, as the path holds them
  WarpTransform correction;
  // How far the picture moved since the previous frame, px per frame at the
  // input's scale: the input's along its camera path, the output's along
  // its own measured path times the zoom (the output shows the picture that
  // much larger); NaN where there is no previous frame or no measurement.
  double motion_before;
  double motion_after;
  bool border;    // this frame needs more zoom than the render used: borders show
  PathPart part;  // what the rendered path does here: stands still, pans or eases
  // What the analysis made of the step into this frame: measured, not
  // measured (the render filled it in) or a cut (a new shot begins).
  MotionState step;
};

struct ReportPlan {
  std::vector<ReportRow> rows;
  Framing framing;
  // How far the camera path may stray from the smoothed path along each
  // axis before a border shows: the share of the picture the zoom hides.
  double margin_x = 0, margin_y = 0;
  // The path the render planned (an optimal plan that failed keeps the
  // average) and, for the optimal path, how far it could stray from the
  // camera path on each axis.
  PathKind path = PATH_AVERAGE;
  PathMargin held;
  int border_frames = 0;
  double mean_motion_before = 0, mean_motion_after = 0;  // px per frame
  std::vector<std::string> warnings;
};

// The names the report gives a path kind and a part of the path.
const char* path_name(PathKind kind);
const char* part_name(PathPart part);

// The same steps as the render's set-up (fill in, plan shot by shot, derive
// the warps, one zoom for all of them), then what the report adds.
ReportPlan plan_report(const ReportFacts& facts);
