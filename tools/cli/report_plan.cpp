/*
 * Recomputes the path, warps and zoom from the render's own inputs and lines them up, row by row,
 * with the motion measured on the output. plan_report runs the steps in a fixed order: plan the
 * shots, derive the warps, find one zoom for them, mark the frames that zoom cannot cover, fill
 * the rows, and then take means and warnings. The later steps read what the earlier ones left in
 * the ReportPlan. Missing measurements travel as NaN and are left out of the means.
 */
#include "report_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render/camera_path.h"
#include "render/path_planner.h"

namespace {

// A hand-held camera seldom turns further than this, so a path that does
// was most likely mis-measured.
constexpr double kMostPlausibleDegrees = 45.0;
// The analysis caps its shakiness here: beyond it the score says nothing.
constexpr double kShakinessCap = 1.0;
// Below this an input is steady already, and a result that measures a
// little shakier says nothing about the render.
constexpr double kSteadyShakiness = 0.05;

// Counts the shift alone; a turn of the camera between the two poses adds nothing.
double step_between(const CameraPose& from, const CameraPose& to) {
  return std::hypot(to.x - from.x, to.y - from.y);
}

// The motion from frame k - 1 to frame k along a path; NaN outside it and
// where the analysis could not measure that step.
double motion_at(const std::vector<CameraPose>& path, int k) {
  // The state stored at k describes the step into k, so it alone decides whether the difference
  // from k - 1 means anything. Testing k < 1 first also keeps a negative k from becoming a huge
  // index in the cast.
  if (k < 1 || static_cast<size_t>(k) >= path.size()) return NAN;
  if (path[k].state != MotionState::kMeasured) return NAN;
  return step_between(path[k - 1], path[k]);
}

// Rows without a measurement are left out of both the sum and the count: 2, NaN and 4 average to
// 3, not 2. With nothing measured the result is NaN, not zero, so that it cannot be read as a
// steady picture.
double mean_of_finite(const std::vector<ReportRow>& rows, double ReportRow::*field) {
  double sum = 0;
  int n = 0;
  for (const ReportRow& r : rows) {
    if (std::isfinite(r.*field)) {
      sum += r.*field;
      ++n;
    }
  }
  return n ? sum / n : NAN;
}

// The pattern may use up to three conversions, and they must be for doubles, which is why callers
// turn counts into doubles and print them with %.0f. Text beyond 255 bytes is cut.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[256];
  snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// The path's farthest excursion along one axis, signed.
double farthest(const std::vector<CameraPose>& path, double CameraPose::*field) {
  // Compares sizes but keeps the sign: 3, -8, 5 gives -8. An empty path gives 0, which triggers no
  // warning.
  double far = 0;
  for (const CameraPose& p : path)
    if (std::isfinite(p.*field) && std::fabs(p.*field) > std::fabs(far)) far = p.*field;
  return far;
}

// When both axes run beyond the picture, the message names the horizontal one. Reaching exactly
// the width or height is still accepted.
void path_warnings(const ReportFacts& f, std::vector<std::string>& out) {
  const double x = farthest(f.camera, &CameraPose::x);
  const double y = farthest(f.camera, &CameraPose::y);
  const bool beyond_x = std::fabs(x) > f.width;
  const bool beyond_y = std::fabs(y) > f.height;
  if (beyond_x || beyond_y) {
    const std::string where =
        beyond_x ? format("%.0f px across a picture %.0f px wide", x, f.width)
                 : format("%.0f px up or down a picture %.0f px high", y, f.height);
    out.push_back("The camera path runs beyond the picture (" + where +
                  "): unless the camera panned that far, the motion was mis-measured.");
  }
  const double degrees = farthest(f.camera, &CameraPose::angle) * kDegreesPerRadian;
  if (std::fabs(degrees) > kMostPlausibleDegrees) {
    out.push_back(
        format("The camera path turns by %.0f\xc2\xb0: a hand-held camera seldom turns so "
               "far, so the rotation was most likely mis-measured.",
               degrees));
  }
}

// Steps of the input's path that the analysis could not measure, and cuts.
void step_warnings(const ReportFacts& f, std::vector<std::string>& out) {
  int unmeasured = 0, cuts = 0;
  // Starts at 1 because the first pose has no step into it; each comparison adds 0 or 1.
  for (size_t k = 1; k < f.camera.size(); ++k) {
    unmeasured += f.camera[k].state == MotionState::kUnmeasured;
    cuts += f.camera[k].state == MotionState::kCut;
  }
  // The subtraction is unsigned and would wrap to a huge number for an empty path, hence the test.
  const double pairs = f.camera.empty() ? 0 : static_cast<double>(f.camera.size() - 1);
  if (unmeasured > 0)
    out.push_back(
        format("The motion could not be measured in %.0f of %.0f frame pairs: the render "
               "filled them in from the measured ones around them.",
               unmeasured, pairs));
  if (cuts == 1) out.push_back("The video has a cut: each shot was planned on its own.");
  if (cuts > 1)
    out.push_back(format("The video has %.0f cuts: each shot was planned on its own.", cuts));
}

// A result at the cap gets that message alone, without the comparison. An input of 0.03 with a
// result of 0.04 stays silent because the input counts as steady, while 0.20 before and 0.20 after
// is reported.
void shakiness_warnings(const ReportFacts& f, std::vector<std::string>& out) {
  if (f.input_shakiness >= kShakinessCap)
    out.push_back(
        format("The input's shakiness is at its cap (%.3f): the shake is beyond what "
               "the score grades, or was mis-measured.",
               f.input_shakiness));
  if (f.output_shakiness >= kShakinessCap)
    out.push_back(format("The result's shakiness is at its cap (%.3f).", f.output_shakiness));
  else if (f.input_shakiness > kSteadyShakiness && f.output_shakiness >= f.input_shakiness)
    out.push_back(
        format("The result measures no steadier than the input (shakiness %.3f after, "
               "%.3f before).",
               f.output_shakiness, f.input_shakiness));
}

}  // namespace

const char* path_name(PathKind kind) { return kind == PATH_OPTIMAL ? "optimal" : "average"; }

const char* part_name(PathPart part) {
  return part == PathPart::kStill ? "still" : part == PathPart::kPan ? "pan" : "ease";
}

ReportPlan plan_report(const ReportFacts& facts) {
  ReportPlan plan;
  // The path the render planned: the same kind, strength and frame size.
  const ShotPlan shots =
      plan_shots(facts.camera, facts.strength, facts.path, facts.width, facts.height);
  // These are references into `shots`, which therefore has to live until the rows are filled. The
  // kind is taken from the plan, not from the request, because the two can differ.
  const CameraPlan& planned = shots.plan;
  const std::vector<CameraPose>& camera = shots.raw;
  plan.path = planned.kind;
  plan.held = planned.margin;
  const std::vector<CameraPose>& smoothed = planned.path;
  const std::vector<PathPart> parts =
      path_parts(smoothed, angle_scale_of(facts.width, facts.height));
  const std::vector<WarpTransform> warps = warp_transforms(camera, smoothed);
  const int n = static_cast<int>(warps.size());
  plan.framing = compute_zoom(warps.data(), n, facts.width, facts.height, facts.crop_max ? 1 : 0);
  // Half of the hidden share lies on either side: a zoom of 0.9 on a width of 1920 leaves 0.1 *
  // 1920 / 2 = 96 px.
  plan.margin_x = (1.0 - plan.framing.zoom) * facts.width / 2;
  plan.margin_y = (1.0 - plan.framing.zoom) * facts.height / 2;
  // Worked out per warp against the final zoom, so it has to follow compute_zoom. A frame whose
  // need equals the zoom shows no border.
  std::vector<bool> border(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    border[k] = needed_zoom(warps[k], facts.width, facts.height) < plan.framing.zoom;
  // With 100 warps and 103 frames, rows 100 to 102 repeat pose, warp, border and part of entry 99.
  // The motion is looked up with k instead, so past the path's end it is NaN rather than a repeat.
  // Without any warps there are no rows.
  for (int k = 0; k < facts.frames && n > 0; ++k) {
    const int at = std::min(k, n - 1);
    // The values are matched to ReportRow's fields by position, so their order has to follow the
    // declaration.
    const ReportRow row{
        k,
        facts.fps > 0 ? k / facts.fps : 0.0,
        camera[at],
        smoothed[at],
        warps[at],
        motion_at(camera, k),
        motion_at(facts.result, k) * plan.framing.zoom,
        border[at],
        parts[at],
        static_cast<size_t>(k) < camera.size() ? camera[k].state : MotionState::kMeasured};
    plan.rows.push_back(row);
    plan.border_frames += row.border ? 1 : 0;
  }
  plan.mean_motion_before = mean_of_finite(plan.rows, &ReportRow::motion_before);
  plan.mean_motion_after = mean_of_finite(plan.rows, &ReportRow::motion_after);
  path_warnings(facts, plan.warnings);
  step_warnings(facts, plan.warnings);
  shakiness_warnings(facts, plan.warnings);
  return plan;
}
