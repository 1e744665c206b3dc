#include "render/path_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "render/camera_path.h"
#include "render/framing.h"
#include "render/l1_path.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Uniform shake of +-amplitude pixels (and amplitude / 1000 radians) on a
// path given per pose.
template <typename Intent>
std::vector<CameraPose> shaken(int n, double amplitude, uint32_t seed, Intent intent) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<CameraPose> path(n);
  for (int k = 0; k < n; ++k) {
    const CameraPose p = intent(k);
    path[k] = {p.x + amplitude * unit(rng), p.y + amplitude * unit(rng),
               p.angle + amplitude / 1000 * unit(rng)};
  }
  return path;
}

std::vector<CameraPose> planned(const std::vector<CameraPose>& raw, const PathMargin& margin) {
  std::vector<CameraPose> out;
  const Status status = plan_path(raw.data(), static_cast<int>(raw.size()), margin,
                                  angle_scale_of(kWidth, kHeight), &out);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(out.size(), raw.size());
  return out;
}

void expect_within(const std::vector<CameraPose>& path, const std::vector<CameraPose>& raw,
                   const PathMargin& m) {
  for (size_t k = 0; k < raw.size(); ++k) {
    ASSERT_LE(std::fabs(path[k].x - raw[k].x), m.x + 1e-9) << "pose " << k;
    ASSERT_LE(std::fabs(path[k].y - raw[k].y), m.y + 1e-9) << "pose " << k;
    ASSERT_LE(std::fabs(path[k].angle - raw[k].angle), m.angle + 1e-12) << "pose " << k;
  }
}

double zoom_along(const std::vector<CameraPose>& raw, const std::vector<CameraPose>& path) {
  const std::vector<WarpTransform> warps = warp_transforms(raw, path);
  return compute_zoom(warps.data(), static_cast<int>(warps.size()), kWidth, kHeight, 0).zoom;
}

// Shake that fits the margin leaves a camera on a tripod, also across the
// seams of a path planned in several chains.
TEST(PathPlanner, ShakeWithinTheMarginIsHeldStill) {
  for (int n : {60, 200, 4000}) {
    const std::vector<CameraPose> raw = shaken(n, 2.5, 1, [](int) { return CameraPose{}; });
    const PathMargin margin{3.5, 3.5, 0.0035};
    const std::vector<CameraPose> path = planned(raw, margin);
    expect_within(path, raw, margin);
    const std::vector<PathPart> parts = path_parts(path, angle_scale_of(kWidth, kHeight));
    for (int k = 0; k < n; ++k) ASSERT_EQ(parts[k], PathPart::kStill) << "n " << n << " pose " << k;
  }
}

// A steady pan under shake comes out as the pan at its speed up to both
// ends: the planner may lean within the margin, never slow the pan down.
TEST(PathPlanner, AShakenPanKeepsOneSpeed) {
  const int n = 300;
  const std::vector<CameraPose> raw = shaken(n, 3.0, 2, [](int k) {
    return CameraPose{12.0 * k, -2.0 * k, 0.0};
  });
  const PathMargin margin{3.5, 3.5, 0.0035};
  const std::vector<CameraPose> path = planned(raw, margin);
  expect_within(path, raw, margin);
  for (int k = 1; k < n; ++k) {
    ASSERT_NEAR(path[k].x - path[k - 1].x, 12.0, 0.3) << "step " << k;
    ASSERT_NEAR(path[k].y - path[k - 1].y, -2.0, 0.3) << "step " << k;
  }
  const std::vector<PathPart> parts = path_parts(path, angle_scale_of(kWidth, kHeight));
  EXPECT_GT(std::count(parts.begin(), parts.end(), PathPart::kPan), n / 2);
}

// A camera that rests, pans and rests again: still, eased into the pan,
// panning, eased out, still; and never a jump from one pose to the next.
TEST(PathPlanner, RestPanRestEasesBetweenTheParts) {
  const int n = 360;
  auto intent = [](int k) {
    const double t = std::clamp(k - 120.0, 0.0, 120.0);
    return CameraPose{8.0 * t, 0.0, 0.0};
  };
  const std::vector<CameraPose> raw = shaken(n, 2.0, 3, intent);
  const PathMargin margin{6.0, 6.0, 0.004};
  const std::vector<CameraPose> path = planned(raw, margin);
  expect_within(path, raw, margin);
  const std::vector<PathPart> parts = path_parts(path, angle_scale_of(kWidth, kHeight));
  EXPECT_EQ(parts[20], PathPart::kStill);
  EXPECT_EQ(parts[180], PathPart::kPan);
  EXPECT_EQ(parts[340], PathPart::kStill);
  EXPECT_GT(std::count(parts.begin(), parts.end(), PathPart::kEase), 0);
  for (int k = 2; k < n; ++k) {
    const double acceleration = path[k].x - 2 * path[k - 1].x + path[k - 2].x;
    ASSERT_LT(std::fabs(acceleration), 2.0) << "pose " << k;
  }
}

// The optimal path takes no more crop than the moving average at the same
// strength, or at a lower one where that crops more: on a hand-held path,
// and on one whose camera turns far enough that x and y mix in the warp.
TEST(PathPlanner, TheOptimalPathCostsNoMoreCropThanTheAverage) {
  for (double roll : {0.0, 0.004}) {
    const int n = 2000;
    const std::vector<CameraPose> raw = shaken(n, 4.0, 4, [roll](int k) {
      return CameraPose{40 * std::sin(k / 50.0), 2.0 * k, roll * k};
    });
    for (int strength : {2, 5, 10}) {
      SCOPED_TRACE(::testing::Message() << "roll " << roll << " strength " << strength);
      double average_zoom = 1.0;
      for (int s = 0; s <= strength; ++s)
        average_zoom = std::min(average_zoom, zoom_along(raw, average_path(raw.data(), n, s)));
      const CameraPlan plan =
          plan_camera_path(raw.data(), n, strength, PATH_OPTIMAL, kWidth, kHeight);
      ASSERT_EQ(plan.kind, PATH_OPTIMAL);
      EXPECT_GE(zoom_along(raw, plan.path), average_zoom);
      EXPECT_GT(plan.margin.x, 0.0);
      expect_within(plan.path, raw, plan.margin);
    }
  }
}

// Where the shake turns the camera further than the margin's box holds, at
// frames whose translation leaves the crop room, the turn takes that room
// instead of following the shake.
TEST(PathPlanner, AShakenTurnTakesTheRoomTheTranslationLeaves) {
  const int n = 300;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<CameraPose> raw(n);
  for (int k = 0; k < n; ++k) {
    const bool shift = k >= 50 && k < 60, turn = k >= 200 && k < 210;
    raw[k] = {3.0 * unit(rng), (shift ? 10.0 : 3.0) * unit(rng),
              (turn ? 0.0025 : 0.0005) * unit(rng)};
  }
  const CameraPlan plan = plan_camera_path(raw.data(), n, 5, PATH_OPTIMAL, kWidth, kHeight);
  ASSERT_EQ(plan.kind, PATH_OPTIMAL);
  double average_zoom = 1.0;
  for (int s = 0; s <= 5; ++s)
    average_zoom = std::min(average_zoom, zoom_along(raw, average_path(raw.data(), n, s)));
  EXPECT_GE(zoom_along(raw, plan.path), average_zoom);
  expect_within(plan.path, raw, plan.margin);
  // The box the turn was widened from (here by the whole widening), at every
  // frame: the turn follows the shake.
  PathMargin box = plan.margin;
  box.angle /= 1.25;
  const std::vector<CameraPose> boxed = planned(raw, box);
  auto largest_turn = [&](const std::vector<CameraPose>& path) {
    double largest = 0;
    for (int k = 190; k < 220; ++k)
      largest = std::max(largest, std::fabs(path[k].angle - path[k - 1].angle));
    return largest;
  };
  EXPECT_LT(largest_turn(plan.path), 1e-5);
  EXPECT_GT(largest_turn(boxed), 5e-5);
}

TEST(PathPlanner, PathsItCannotPlanKeepTheAverage) {
  std::vector<CameraPose> raw = shaken(100, 3.0, 5, [](int) { return CameraPose{}; });
  raw[50].x = NAN;
  std::vector<CameraPose> out;
  EXPECT_FALSE(plan_path(raw.data(), 100, PathMargin{3, 3, 0.003}, 1000.0, &out).ok());
  raw[50].x = 1e300;
  EXPECT_FALSE(plan_path(raw.data(), 100, PathMargin{3, 3, 0.003}, 1000.0, &out).ok());
  EXPECT_TRUE(out.empty());
  const CameraPlan plan = plan_camera_path(raw.data(), 100, 5, PATH_OPTIMAL, kWidth, kHeight);
  EXPECT_EQ(plan.kind, PATH_AVERAGE);
  ASSERT_EQ(plan.path.size(), raw.size());
  EXPECT_EQ(plan.path[10].y, average_path(raw.data(), 100, 5)[10].y);
}

// A path too short for the differences, and an all-still one, stay as they are.
TEST(PathPlanner, ShortAndStillPathsStay) {
  for (int n : {1, 2, 3}) {
    const std::vector<CameraPose> raw = shaken(n, 3.0, 6, [](int) { return CameraPose{}; });
    const CameraPlan plan = plan_camera_path(raw.data(), n, 5, PATH_OPTIMAL, kWidth, kHeight);
    ASSERT_EQ(plan.path.size(), raw.size());
    for (int k = 0; k < n; ++k) EXPECT_EQ(plan.path[k].x, raw[k].x) << "n " << n;
  }
  const std::vector<CameraPose> still(50);
  const CameraPlan plan = plan_camera_path(still.data(), 50, 5, PATH_OPTIMAL, kWidth, kHeight);
  for (const CameraPose& p : plan.path) EXPECT_EQ(p.x, 0.0);
}

// A job's path is planned shot by shot on the raw path filled in: a cut
// starts a shot whose plan knows nothing of the shot before, and a path
// without cuts or gaps is planned as one.
TEST(PathPlanner, EachShotIsPlannedOnItsOwn) {
  for (int32_t kind : {PATH_AVERAGE, PATH_OPTIMAL}) {
    SCOPED_TRACE(kind);
    const int n = 120, cut = 60;
    std::vector<CameraPose> raw = shaken(n, 4.0, 7, [](int k) {
      return CameraPose{3.0 * k, 0, 0};
    });
    // The analysis writes a cut as a step of no motion; an unmeasured step likewise.
    raw[cut].state = MotionState::kCut;
    for (int k = cut; k < n; ++k) {
      raw[k].x -= raw[cut].x - raw[cut - 1].x;
      raw[k].y -= raw[cut].y - raw[cut - 1].y;
      raw[k].angle -= raw[cut].angle - raw[cut - 1].angle;
    }
    raw[90].state = MotionState::kUnmeasured;
    const ShotPlan shots = plan_shots(raw, 5, kind, kWidth, kHeight);
    ASSERT_EQ(shots.plan.path.size(), raw.size());
    const std::vector<CameraPose> filled = fill_unmeasured(raw);
    for (size_t k = 0; k < raw.size(); ++k) ASSERT_EQ(shots.raw[k].x, filled[k].x) << k;
    const CameraPlan first = plan_camera_path(filled.data(), cut, 5, kind, kWidth, kHeight);
    const CameraPlan second =
        plan_camera_path(filled.data() + cut, n - cut, 5, kind, kWidth, kHeight);
    for (int k = 0; k < n; ++k) {
      const CameraPose& want = k < cut ? first.path[k] : second.path[k - cut];
      ASSERT_EQ(shots.plan.path[k].x, want.x) << k;
      ASSERT_EQ(shots.plan.path[k].angle, want.angle) << k;
    }
    EXPECT_EQ(shots.plan.kind, kind);
    EXPECT_EQ(shots.plan.margin.x, std::max(first.margin.x, second.margin.x));

    const std::vector<CameraPose> plain = shaken(n, 4.0, 8, [](int) { return CameraPose{}; });
    const ShotPlan whole = plan_shots(plain, 5, kind, kWidth, kHeight);
    const CameraPlan once = plan_camera_path(plain.data(), n, 5, kind, kWidth, kHeight);
    for (int k = 0; k < n; ++k) ASSERT_EQ(whole.plan.path[k].y, once.path[k].y) << k;
  }
}

}  // namespace

namespace {

double l1_cost(const std::vector<double>& p, const double weights[3]) {
  constexpr double kDifference[3][4] = {{-1, 1, 0, 0}, {1, -2, 1, 0}, {-1, 3, -3, 1}};
  double cost = 0;
  for (int order = 0; order < 3; ++order)
    for (size_t k = 0; k + order + 1 < p.size(); ++k) {
      double d = 0;
      for (int j = 0; j <= order + 1; ++j) d += kDifference[order][j] * p[k + j];
      cost += weights[order] * std::fabs(d);
    }
  return cost;
}

// The solver's path stays in its tube and costs no more than any other path
// in it: the raw path, the tube's clipped moving average, or one that
// wanders; a tube with no room is refused.
TEST(L1Path, StaysInItsTubeAndCostsNoMoreThanOtherPathsInIt) {
  const double weights[3] = {10, 1, 100};
  std::mt19937 rng(3);
  std::normal_distribution<double> shake(0.0, 2.0);
  for (int n : {4, 50, 700}) {
    SCOPED_TRACE(n);
    std::vector<double> raw(n), tube(n), out(n);
    for (int k = 0; k < n; ++k) {
      raw[k] = (k > n / 2 ? 3.0 * (k - n / 2) : 0.0) + shake(rng);
      tube[k] = 4.0 + std::sin(0.05 * k);
    }
    ASSERT_TRUE(solve_l1_path(raw.data(), tube.data(), n, weights, out.data()));
    for (int k = 0; k < n; ++k) ASSERT_LE(std::fabs(out[k] - raw[k]), tube[k]) << k;
    const double cost = l1_cost(out, weights);
    std::vector<std::vector<double>> others = {raw, raw, raw};
    for (int k = 0; k < n; ++k) {
      double sum = 0;
      int count = 0;
      for (int j = std::max(0, k - 5); j <= std::min(n - 1, k + 5); ++j, ++count) sum += raw[j];
      others[1][k] = std::clamp(sum / count, raw[k] - tube[k], raw[k] + tube[k]);
      others[2][k] = raw[k] + tube[k] * std::sin(0.3 * k);
    }
    for (const std::vector<double>& other : others)
      EXPECT_LE(cost, l1_cost(other, weights) * (1 + 1e-6) + 1e-6);
  }
  std::vector<double> raw(10, 1.0), tube(10, 1.0), out(10);
  tube[4] = 0.0;
  EXPECT_FALSE(solve_l1_path(raw.data(), tube.data(), 10, weights, out.data()));
}

}  // namespace
