// The report's own arithmetic without a video: round axes, the rows it
// derives from a path, the warnings, and the page's text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../tools/cli/report_plan.h"
#include "../../tools/cli/report_svg.h"
#include "render/camera_path.h"
#include "render/framing.h"
#include "render/path_planner.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each row gives a data range and the step and end labels expected of it; the loop then checks
// rules that hold for every row, so a new range needs only a new row.
TEST(ReportAxes, TicksFallOnOneTwoFiveStepsAndCoverTheData) {
  const struct {
    double lo, hi;
    // True rounds the ends outward to whole steps, so 17.26 .. 114.79 becomes 0 .. 120; false
    // keeps the ticks inside the data, so 0 .. 7.97 stops at 7.
    bool extend;
    double step;
    const char* first;
    const char* last;
  } cases[] = {
      // The ranges a user saw with ticks at 114.79 / 66.02 / 17.26 px and 1.59 / 3.19 s.
      {17.26, 114.79, true, 20, "0", "120"},
      {-1224.17, 72.07, true, 500, "-1500", "500"},
      {0, 7.97, false, 1, "0", "7"},
      {0, 2.4, false, 0.5, "0", "2.0"},
      {-0.91, 0.04, true, 0.2, "-1.0", "0.2"},
      {0, 0.0031, true, 0.001, "0", "0.004"},
      {0, 0, true, 0.2, "0", "1.0"},    // one value: room above it
      {5, 5, true, 0.2, "4.4", "5.6"},  // and either side of it
      {-3e-7, 4e-7, true, 2e-7, "-0.0000004", "0.0000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
    // The third argument caps the number of ticks: 0 .. 120 in steps of 20 uses all seven.
    const RoundAxis a = round_axis(c.lo, c.hi, c.extend ? 7 : 9, c.extend);
    EXPECT_DOUBLE_EQ(a.step, c.step);
    ASSERT_GE(a.count, 2);
    EXPECT_LE(a.count, c.extend ? 7 : 9);
    EXPECT_EQ(tick_text(a, 0), c.first);
    EXPECT_EQ(tick_text(a, a.count - 1), c.last);
    // Divides out the power of ten: 500 gives 5, 0.2 gives 2. The 1e-9 keeps a logarithm that
    // lands just under a whole number from dropping to the next lower power.
    const double mantissa = a.step / std::pow(10.0, std::floor(std::log10(a.step) + 1e-9));
    EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                std::fabs(mantissa - 5) < 1e-9)
        << a.step;
    // An extended axis starts and ends exactly on a tick, with the data between them.
    if (c.extend) {
      EXPECT_LE(a.lo, std::min(c.lo, c.hi));
      EXPECT_GE(a.hi, std::max(c.lo, c.hi));
      EXPECT_DOUBLE_EQ(a.tick(0), a.lo);
      EXPECT_DOUBLE_EQ(a.tick(a.count - 1), a.hi);
    } else {
      EXPECT_GE(a.tick(0), c.lo - 1e-12);
      EXPECT_LE(a.tick(a.count - 1), c.hi + 1e-12);
    }
    for (int i = 0; i < a.count; ++i) {
      const std::string text = tick_text(a, i);
      // Rejects a zero written with a minus sign; "-0.2" shares the prefix but parses to a nonzero
      // value, so it passes.
      EXPECT_NE(text.rfind("-0", 0) == 0 && std::stod(text) == 0, true) << text;
      // Reading the label back must give the tick's value, which catches labels cut to too few
      // digits.
      EXPECT_NEAR(std::stod(text), a.tick(i), a.step * 1e-6) << text;
    }
  }
}

// A path of n frames whose x follows `x`, on a 160 x 120 picture.
ReportFacts facts_with(int n, double (*x)(int), double (*angle)(int) = nullptr) {
  ReportFacts f;
  f.input = "in.mp4";
  f.output = "out.mp4";
  f.width = 160;
  f.height = 120;
  f.fps = 25;
  f.strength = 2;
  f.frames = n;
  f.input_shakiness = 0.3;
  f.output_shakiness = 0.1;
  f.path = PATH_AVERAGE;  // what the expectations below compute
  for (int k = 0; k < n; ++k) {
    // y climbs half a pixel per frame whatever `x` does, so every expected motion includes that
    // 0.5.
    f.camera.push_back({x(k), 0.5 * k, angle ? angle(k) : 0.0});
    f.result.push_back({0.25 * k, 0, 0});
  }
  return f;
}

TEST(ReportPlan, RowsAreWhatTheRenderUsedBesideTheMotionBeforeAndAfter) {
  ReportFacts f = facts_with(12, [](int k) { return k % 2 ? 3.0 : -3.0; });
  // Only `frames` grows; the camera and result lists keep 12 entries, so rows 12 and 13 have no
  // measurement of their own.
  f.frames = 14;  // two frames past the path reuse its last pose
  const ReportPlan plan = plan_report(f);
  const std::vector<CameraPose> smoothed = smooth_path(f.camera, 2);
  const std::vector<WarpTransform> warps = warp_transforms(f.camera, smoothed);
  const Framing framing = compute_zoom(warps.data(), 12, 160, 120, 0);
  EXPECT_EQ(plan.framing.zoom, framing.zoom);
  // The zoom crops both sides equally, so the margin is its share of half the width, 160 / 2 = 80.
  EXPECT_EQ(plan.margin_x, (1 - framing.zoom) * 80);
  ASSERT_EQ(plan.rows.size(), 14u);
  // The first frame has no predecessor to move from, and NaN marks that, as distinct from a motion
  // of 0.
  EXPECT_TRUE(std::isnan(plan.rows[0].motion_before));
  EXPECT_TRUE(std::isnan(plan.rows[0].motion_after));
  for (size_t k = 1; k < 12; ++k) {
    EXPECT_EQ(plan.rows[k].smoothed.x, smoothed[k].x);
    EXPECT_EQ(plan.rows[k].correction.dx, warps[k].dx);
    // x swings between -3 and 3, a step of 6, while y adds 0.5.
    EXPECT_DOUBLE_EQ(plan.rows[k].motion_before, std::hypot(6.0, 0.5));
    // The output's pixels, shown larger by the zoom, at the input's scale.
    EXPECT_DOUBLE_EQ(plan.rows[k].motion_after, 0.25 * framing.zoom);
    EXPECT_FALSE(plan.rows[k].border);
  }
  EXPECT_EQ(plan.rows[13].camera.x, f.camera[11].x);
  EXPECT_TRUE(std::isnan(plan.rows[13].motion_before));
  // All 11 measured steps are equal, so the mean matches one of them only if the NaN rows are left
  // out.
  EXPECT_DOUBLE_EQ(plan.mean_motion_before, std::hypot(6.0, 0.5));
  EXPECT_EQ(plan.border_frames, 0);
  EXPECT_EQ(plan.warnings, std::vector<std::string>{});
}

TEST(ReportPlan, FramesBeyondTheZoomsLimitAreTheOnesWithBorders) {
  // One jump of 60 px needs more than the 40 % crop the zoom stops at.
  const ReportFacts f = facts_with(16, [](int k) { return k == 8 ? 60.0 : 0.0; });
  const ReportPlan plan = plan_report(f);
  EXPECT_EQ(plan.framing.crop_percent, 40);
  const std::vector<WarpTransform> warps =
      warp_transforms(f.camera, smooth_path(f.camera, f.strength));
  int expected = 0;
  for (size_t k = 0; k < warps.size(); ++k) {
    // A 40 % crop leaves a zoom of 0.6; a frame that needs a smaller one shows borders.
    const bool beyond = needed_zoom(warps[k], 160, 120) < 0.6;
    EXPECT_EQ(plan.rows[k].border, beyond) << k;
    expected += beyond;
  }
  // Keeps the count comparison below from passing with no border frames at all.
  EXPECT_GT(expected, 0);
  EXPECT_EQ(plan.border_frames, expected);
  EXPECT_TRUE(plan.rows[8].border);
  const std::string svg = svg_report(f, plan);
  EXPECT_TRUE(contains(svg, "borders show in " + std::to_string(expected) + " of 16 frames"));
  EXPECT_TRUE(contains(svg, "class=\"border\"/>"));
}

// Every case is built to trip one check alone. The path case ends at -80 * 19 = -1520 px, and the
// turning case at 0.06 * 19 = 1.14 rad, about 65 degrees.
TEST(ReportPlan, WarnsWhereTheMeasurementIsImplausible) {
  const struct {
    const char* name;
    ReportFacts facts;
    const char* says;  // null: no warning
  } cases[] = {
      {"Calm", facts_with(20, [](int k) { return 0.1 * k; }), nullptr},
      {"PathBeyondThePicture", facts_with(20, [](int k) { return -80.0 * k; }),
       "The camera path runs beyond the picture (-1520 px across a picture 160 px wide)"},
      {"TurnsTooFar",
       facts_with(
           20, [](int) { return 0.0; }, [](int k) { return 0.06 * k; }),
       "The camera path turns by 65\xc2\xb0"},
      {"ShakinessAtItsCap",
       [] {
         ReportFacts f = facts_with(20, [](int k) { return 0.1 * k; });
         f.input_shakiness = 1.0;
         return f;
       }(),
       "The input's shakiness is at its cap (1.000)"},
      {"NoSteadierAfter",
       [] {
         ReportFacts f = facts_with(20, [](int k) { return 0.1 * k; });
         // Just above the 0.3 that facts_with sets for the input.
         f.output_shakiness = 0.31;
         return f;
       }(),
       "The result measures no steadier than the input (shakiness 0.310 after, 0.300 before)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportPlan plan = plan_report(c.facts);
    const std::string svg = svg_report(c.facts, plan);
    if (!c.says) {
      EXPECT_EQ(plan.warnings, std::vector<std::string>{});
      EXPECT_FALSE(contains(svg, "class=\"warning-box\""));
      continue;
    }
    // Exactly one warning, so a case that also sets off a neighbouring check fails here.
    ASSERT_EQ(plan.warnings.size(), 1u);
    // Compares only the start of the warning, leaving the rest of its wording free.
    EXPECT_EQ(plan.warnings[0].rfind(c.says, 0), 0u) << plan.warnings[0];
    // On the page, in the box above the plots.
    EXPECT_TRUE(contains(svg, "class=\"warning-box\""));
    EXPECT_LT(svg.find("warning-box"), svg.find("class=\"panel\""));
  }
}

TEST(ReportPlan, ShowsThePlannedPathItsMarginAndWhereItIsStillPansOrEases) {
  // Shake about a still camera, then a steady pan: the optimal path stands,
  // eases into the pan and follows it at its speed.
  ReportFacts f =
      facts_with(120, [](int k) { return (k % 2 ? 1.5 : -1.5) + (k < 60 ? 0.0 : 2.0 * (k - 60)); });
  // The helper's 0.5 px climb would be a slow pan of its own and leave no still stretch.
  for (CameraPose& pose : f.camera) pose.y = 0;
  f.path = PATH_OPTIMAL;
  const ReportPlan plan = plan_report(f);
  const CameraPlan expected = plan_camera_path(f.camera.data(), 120, 2, PATH_OPTIMAL, 160, 120);
  // The checks below compare against the optimal plan, so they mean nothing if another path was
  // used.
  ASSERT_EQ(plan.path, PATH_OPTIMAL);
  EXPECT_EQ(plan.held.x, expected.margin.x);
  EXPECT_GT(plan.held.x, 0);
  const std::vector<PathPart> parts = path_parts(expected.path, angle_scale_of(160, 120));
  // One counter per PathPart, indexed by its numeric value.
  int seen[3] = {};
  for (size_t k = 0; k < 120; ++k) {
    EXPECT_EQ(plan.rows[k].smoothed.x, expected.path[k].x) << k;
    EXPECT_EQ(plan.rows[k].part, parts[k]) << k;
    ++seen[static_cast<int>(parts[k])];
  }
  // The shaking and panning halves have 60 frames each; the thresholds leave room for the ease
  // between them.
  EXPECT_GT(seen[static_cast<int>(PathPart::kStill)], 20);
  EXPECT_GT(seen[static_cast<int>(PathPart::kPan)], 20);
  EXPECT_GT(seen[static_cast<int>(PathPart::kEase)], 0);
  const std::string svg = svg_report(f, plan);
  EXPECT_TRUE(contains(svg, "Planned path: still, pan or ease (optimal path)"));
  EXPECT_TRUE(contains(svg, "strength 2, optimal path"));
  for (const char* style : {"held", "still", "pan", "ease"})
    EXPECT_TRUE(contains(svg, std::string("class=\"") + style + "\"")) << style;

  // The average path is held within no margin of its own.
  f.path = PATH_AVERAGE;
  const ReportPlan average = plan_report(f);
  EXPECT_EQ(average.held.x, 0);
  const std::string page = svg_report(f, average);
  EXPECT_TRUE(contains(page, "(average path)"));
  EXPECT_FALSE(contains(page, "class=\"held\""));
}

TEST(ReportPage, HasATitleEveryPanelAndTextABrowserTakes) {
  ReportFacts f = facts_with(10, [](int k) { return 1.0 * k; });
  // The title drops the folder and escapes the markup characters. 0xff is never valid UTF-8 and
  // 0xc3 lacks its continuation byte, so each turns into U+FFFD (ef bf bd).
  f.input = "dir/a&b <\"c\">\xff\xc3.mp4";
  const std::string svg = svg_report(f, plan_report(f));
  EXPECT_TRUE(contains(
      svg,
      "<title>morvane report: a&amp;b &lt;&quot;c&quot;&gt;\xef\xbf\xbd\xef\xbf\xbd.mp4</title>"))
      << svg.substr(0, 600);
  for (const char* title :
       {"Frame-to-frame motion (px per frame", "Horizontal position x (px)",
        "Vertical position y (px)", "Rotation (degrees)", "Planned path: still, pan or ease"})
    EXPECT_TRUE(contains(svg, title)) << title;
  EXPECT_TRUE(contains(svg, "class=\"after\""));
  EXPECT_TRUE(contains(svg, "class=\"zero\""));
  // The raw byte must be gone from the whole page, not just the title.
  EXPECT_FALSE(contains(svg, "\xff"));

  // crop max: no band, and the page says why borders show.
  f.crop_max = true;
  const std::string uncropped = svg_report(f, plan_report(f));
  EXPECT_FALSE(contains(uncropped, "class=\"band\""));
  EXPECT_TRUE(contains(uncropped, "crop max: no zoom"));
}

}  // namespace
