/*
 * Turns the facts of a finished render into report text and writes it to the requested files.
 * write_reports works out one ReportPlan per call and passes it to the writer that a file's
 * extension selects, so files written together agree in their numbers. The JSON and CSV writers
 * build the whole text in memory before anything reaches the disk, and the plot comes from
 * svg_report. The plan holds angles in radians and unmeasured motion as NaN; degrees, nulls and
 * empty cells are made here, at the moment of writing.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "documents.h"
#include "files.h"
#include "report_plan.h"
#include "report_svg.h"

namespace {

// JSON has no NaN or infinity: null there, an empty cell in CSV.
std::string number(double v, bool json) { return std::isfinite(v) || json ? json_number(v) : ""; }

double degrees(double radians) { return radians * kDegreesPerRadian; }

// Takes the angle in radians and converts it itself, so callers pass poses, corrections and the
// planned margin as the plan holds them. Converting beforehand would scale the angle twice.
std::string json_pose(double x, double y, double angle) {
  const auto n = [](double v) { return number(v, true); };
  return "{\"x_px\":" + n(x) + ",\"y_px\":" + n(y) + ",\"angle_deg\":" + n(degrees(angle)) + "}";
}

std::string json_report(const ReportFacts& f, const ReportPlan& plan) {
  const auto n = [](double v) { return number(v, true); };
  std::string warnings;
  for (const std::string& w : plan.warnings) {
    if (!warnings.empty()) warnings += ',';
    warnings += json_quoted(w);
  }
  // Paths and warnings go through json_quoted because they may hold any character. The names from
  // path_name, part_name and motion_state_name are placed between plain quotes, so a new name must
  // not need escaping.
  std::string out =
      "{\"input\":" + json_quoted(f.input) + ",\"output\":" + json_quoted(f.output) +
      ",\"transforms\":" + json_quoted(f.transforms) + ",\"width_px\":" + std::to_string(f.width) +
      ",\"height_px\":" + std::to_string(f.height) + ",\"fps\":" + n(f.fps) +
      ",\"strength\":" + std::to_string(f.strength) + ",\"path\":\"" + path_name(plan.path) +
      "\",\"plan_margin\":" + json_pose(plan.held.x, plan.held.y, plan.held.angle) +
      ",\"zoom\":" + n(plan.framing.zoom) + ",\"crop_percent\":" + n(plan.framing.crop_percent) +
      ",\"margin_x_px\":" + n(plan.margin_x) + ",\"margin_y_px\":" + n(plan.margin_y) +
      ",\"border_frames\":" + std::to_string(plan.border_frames) +
      ",\"shakiness_before\":" + n(f.input_shakiness) +
      ",\"shakiness_after\":" + n(f.output_shakiness) +
      ",\"mean_motion_before_px_per_frame\":" + n(plan.mean_motion_before) +
      ",\"mean_motion_after_px_per_frame\":" + n(plan.mean_motion_after) + ",\"warnings\":[" +
      warnings + "],\"frames\":[";
  // The comma goes in front of rows other than the first, so there is no trailing comma, and a
  // plan without rows still closes as a valid empty array.
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    const ReportRow& r = plan.rows[i];
    if (i) out += ",";
    out += "\n{\"frame\":" + std::to_string(r.frame) + ",\"time_s\":" + n(r.time_s) +
           ",\"camera\":" + json_pose(r.camera.x, r.camera.y, r.camera.angle) +
           ",\"smoothed\":" + json_pose(r.smoothed.x, r.smoothed.y, r.smoothed.angle) +
           ",\"correction\":" + json_pose(r.correction.dx, r.correction.dy, r.correction.angle) +
           ",\"motion_before_px_per_frame\":" + n(r.motion_before) +
           ",\"motion_after_px_per_frame\":" + n(r.motion_after) +
           ",\"border\":" + (r.border ? "true" : "false") + ",\"part\":\"" + part_name(r.part) +
           "\",\"step\":\"" + motion_state_name(r.step) + "\"}";
  }
  return out + "\n]}\n";
}

// One table; the values that hold for the whole video repeat on each row.
// Every column that has a unit names it.
std::string csv_report(const ReportFacts& f, const ReportPlan& plan) {
  const auto n = [](double v) { return number(v, false); };
  std::string out =
      "frame,time_s,camera_x_px,camera_y_px,camera_angle_deg,smoothed_x_px,smoothed_y_px,"
      "smoothed_angle_deg,correction_x_px,correction_y_px,correction_angle_deg,"
      "motion_before_px_per_frame,motion_after_px_per_frame,border,part,zoom,crop_percent,"
      "shakiness_before,shakiness_after,path,plan_margin_x_px,plan_margin_y_px,"
      "plan_margin_angle_deg,step\n";
  // Built once because it is the same for each row. It carries its own leading comma and fills the
  // columns from zoom to plan_margin_angle_deg, between part and step; a column added here must
  // take the same place in the header line.
  const std::string whole = "," + n(plan.framing.zoom) + "," + n(plan.framing.crop_percent) + "," +
                            n(f.input_shakiness) + "," + n(f.output_shakiness) + "," +
                            path_name(plan.path) + "," + n(plan.held.x) + "," + n(plan.held.y) +
                            "," + n(degrees(plan.held.angle));
  for (const ReportRow& r : plan.rows) {
    out += std::to_string(r.frame) + "," + n(r.time_s) + "," + n(r.camera.x) + "," + n(r.camera.y) +
           "," + n(degrees(r.camera.angle)) + "," + n(r.smoothed.x) + "," + n(r.smoothed.y) + "," +
           n(degrees(r.smoothed.angle)) + "," + n(r.correction.dx) + "," + n(r.correction.dy) +
           "," + n(degrees(r.correction.angle)) + "," + n(r.motion_before) + "," +
           n(r.motion_after) + "," + (r.border ? "1" : "0") + "," + part_name(r.part) + whole +
           "," + motion_state_name(r.step) + "\n";
  }
  return out;
}

// The dot is part of the result, so "a.b.csv" gives ".csv"; a path without a dot gives an empty
// string.
std::string extension_of(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot);
}

}  // namespace

// Stops at the first file that cannot be written; files finished before it stay in place. The
// warnings are copied before any writing, so the caller gets them even when a write fails or the
// list of files is empty.
ReportOutcome write_reports(const ReportFacts& facts, const std::vector<std::string>& files,
                            const WriteRules& rules) {
  ReportOutcome outcome;
  try {
    const ReportPlan plan = plan_report(facts);
    outcome.warnings = plan.warnings;
    for (const std::string& file : files) {
      const std::string ext = extension_of(file);
      // The comparison is exact, and an extension other than these two gets the SVG.
      const std::string text = ext == ".json"  ? json_report(facts, plan)
                               : ext == ".csv" ? csv_report(facts, plan)
                                               : svg_report(facts, plan);
      if (std::string failed = write_whole_file(file, text, rules); !failed.empty()) {
        outcome.failed = file + ": cannot write the report: " + failed;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Covers the planning as well as the building of the text; other exceptions pass through to
    // the caller.
    outcome.failed = "report: out of memory";
  }
  return outcome;
}
