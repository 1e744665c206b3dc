#include "render/camera_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Smoothing, HalfWindowFollowsStrength) {
  const int expected[11] = {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16};
  for (int strength = 0; strength <= 10; ++strength)
    EXPECT_EQ(half_window(strength), expected[strength]) << "strength " << strength;
}

// A path whose poses are all different, so a wrong window shows.
std::vector<CameraPose> distinct_path(int n) {
  std::vector<CameraPose> path(n);
  for (int i = 0; i < n; ++i) path[i] = CameraPose{0.5 * i * i, -3.25 * i + 1, 0.001 * (i % 7)};
  return path;
}

CameraPose window_mean(const std::vector<CameraPose>& raw, int lo, int hi) {
  double x = 0.0, y = 0.0, a = 0.0;
  for (int i = lo; i <= hi; ++i) {
    x += raw[i].x;
    y += raw[i].y;
    a += raw[i].angle;
  }
  const double count = hi - lo + 1;
  return CameraPose{x / count, y / count, a / count};
}

struct WindowCase {
  int strength, n, k, lo, hi;
};

// Windows that lie inside the path: the plain mean of 2h + 1 raw poses.
const WindowCase kWindowCases[] = {
    {0, 10, 5, 4, 6},     // strength 0 still smooths, over three poses
    {10, 40, 20, 4, 36},  // full window of 33
    {5, 40, 8, 0, 16},    // the first whole window
    {5, 40, 31, 23, 39},  // the last
};

TEST(Smoothing, WindowsInsideThePathAreThePlainMean) {
  for (const WindowCase& c : kWindowCases) {
    const std::vector<CameraPose> raw = distinct_path(c.n);
    const std::vector<CameraPose> smoothed = smooth_path(raw, c.strength);
    ASSERT_EQ(smoothed.size(), raw.size());
    const CameraPose want = window_mean(raw, c.lo, c.hi);
    SCOPED_TRACE(::testing::Message() << "strength " << c.strength << " n " << c.n << " k " << c.k);
    EXPECT_DOUBLE_EQ(smoothed[c.k].x, want.x);
    EXPECT_DOUBLE_EQ(smoothed[c.k].y, want.y);
    EXPECT_DOUBLE_EQ(smoothed[c.k].angle, want.angle);
  }
}

// Beyond its ends the path is mirrored through its end poses, so a window
// there is never cut short: at strength 2 (h = 4) pose 1 averages
// 2 r0 - r3, 2 r0 - r2, 2 r0 - r1 and r0 .. r5, that is (7 r0 + r4 + r5) / 9.
TEST(Smoothing, WindowsReachingPastAnEndUseThePathMirroredThere) {
  const std::vector<CameraPose> raw = distinct_path(12);
  const std::vector<CameraPose> smoothed = smooth_path(raw, 2);
  EXPECT_NEAR(smoothed[1].x, (7 * raw[0].x + raw[4].x + raw[5].x) / 9, 1e-12);
  EXPECT_NEAR(smoothed[1].y, (7 * raw[0].y + raw[4].y + raw[5].y) / 9, 1e-12);
  EXPECT_NEAR(smoothed[1].angle, (7 * raw[0].angle + raw[4].angle + raw[5].angle) / 9, 1e-12);
  // The end poses are the centres of their mirrors: they stay where they are.
  for (int k : {0, 11}) {
    EXPECT_NEAR(smoothed[k].x, raw[k].x, 1e-12);
    EXPECT_NEAR(smoothed[k].y, raw[k].y, 1e-12);
    EXPECT_NEAR(smoothed[k].angle, raw[k].angle, 1e-12);
  }
}

// A steady pan keeps its full speed up to both ends, at every strength and
// also on paths shorter than the window (two poses among them).
TEST(Smoothing, AStraightPathStaysAsItIs) {
  for (int n : {2, 3, 5, 40}) {
    std::vector<CameraPose> raw(n);
    for (int i = 0; i < n; ++i) raw[i] = CameraPose{10.0 * i + 3, -4.0 * i, 0.002 * i};
    for (int strength : {0, 5, 10}) {
      const std::vector<CameraPose> smoothed = smooth_path(raw, strength);
      ASSERT_EQ(smoothed.size(), raw.size());
      for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " strength " << strength << " i " << i);
        EXPECT_NEAR(smoothed[i].x, raw[i].x, 1e-9);
        EXPECT_NEAR(smoothed[i].y, raw[i].y, 1e-9);
        EXPECT_NEAR(smoothed[i].angle, raw[i].angle, 1e-12);
      }
    }
  }
}

// ---------------------------------------------------------------- shots and gaps

constexpr MotionState kMeasured = MotionState::kMeasured;
constexpr MotionState kUnmeasured = MotionState::kUnmeasured;
constexpr MotionState kCut = MotionState::kCut;

// A path from steps and the states of the steps: pose k is pose k - 1 plus
// step k, as the analysis writes it (an unmeasured step or a cut adds 0).
struct Step {
  double x, y, angle;
  MotionState state = kMeasured;
};

std::vector<CameraPose> path_of(const std::vector<Step>& steps) {
  std::vector<CameraPose> path{CameraPose{0, 0, 0}};
  for (const Step& s : steps) {
    const CameraPose& last = path.back();
    const bool moved = s.state == kMeasured;
    path.push_back({last.x + (moved ? s.x : 0), last.y + (moved ? s.y : 0),
                    last.angle + (moved ? s.angle : 0), moved ? 1.0 : 0.0, s.state});
  }
  return path;
}

std::vector<double> steps_x(const std::vector<CameraPose>& path) {
  std::vector<double> out;
  for (size_t k = 1; k < path.size(); ++k) out.push_back(path[k].x - path[k - 1].x);
  return out;
}

TEST(Shots, ACutStartsEachShot) {
  const std::vector<CameraPose> path =
      path_of({{1, 0, 0}, {1, 0, 0}, {0, 0, 0, kCut}, {2, 0, 0}, {0, 0, 0, kCut}, {0, 0, 0, kCut}});
  const std::vector<Shot> shots = shots_of(path);
  ASSERT_EQ(shots.size(), 4u);
  const size_t want[][2] = {{0, 3}, {3, 2}, {5, 1}, {6, 1}};
  for (size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].first, want[i][0]) << i;
    EXPECT_EQ(shots[i].count, want[i][1]) << i;
  }
  EXPECT_EQ(shots_of(path_of({{3, 1, 0}, {0, 0, 0, kUnmeasured}})).size(), 1u);
}

// An unmeasured step is filled from the measured steps of its shot: between
// two of them along the line that joins them, at a shot's ends the nearest
// one, in a shot without any zero; the rest of the path stays.
TEST(Shots, UnmeasuredStepsAreFilledFromTheirShot) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> filled_x;
  } cases[] = {
      {"between",
       {{2, 0, 0}, {0, 0, 0, kUnmeasured}, {0, 0, 0, kUnmeasured}, {8, 0, 0}},
       {2, 4, 6, 8}},
      {"at the ends",
       {{0, 0, 0, kUnmeasured}, {3, 0, 0}, {5, 0, 0}, {0, 0, 0, kUnmeasured}},
       {3, 3, 5, 5}},
      {"nothing measured", {{0, 0, 0, kUnmeasured}, {0, 0, 0, kUnmeasured}}, {0, 0}},
      // A cut is no neighbour: each shot fills from its own steps, and the
      // cut's own step stays zero.
      {"across a cut",
       {{4, 0, 0}, {0, 0, 0, kUnmeasured}, {0, 0, 0, kCut}, {0, 0, 0, kUnmeasured}, {-1, 0, 0}},
       {4, 4, 0, -1, -1}},
      {"still camera with a gap", {{0, 0, 0}, {0, 0, 0, kUnmeasured}, {0, 0, 0}}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CameraPose> raw = path_of(c.steps);
    const std::vector<CameraPose> filled = fill_unmeasured(raw);
    ASSERT_EQ(filled.size(), raw.size());
    const std::vector<double> got = steps_x(filled);
    ASSERT_EQ(got.size(), c.filled_x.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], c.filled_x[k]) << k;
    for (size_t k = 0; k < raw.size(); ++k) EXPECT_EQ(filled[k].state, raw[k].state) << k;
  }
  // A path with nothing to fill comes back as it was, to the bit.
  std::vector<CameraPose> whole = distinct_path(9);
  whole[4].state = kCut;
  const std::vector<CameraPose> same = fill_unmeasured(whole);
  for (size_t k = 0; k < whole.size(); ++k) {
    EXPECT_EQ(same[k].x, whole[k].x) << k;
    EXPECT_EQ(same[k].angle, whole[k].angle) << k;
  }
  // The angle fills as the shift does.
  const std::vector<CameraPose> turned =
      fill_unmeasured(path_of({{0, 0, 0.01}, {0, 0, 0, kUnmeasured}, {0, 0, 0.03}}));
  EXPECT_DOUBLE_EQ(turned[2].angle - turned[1].angle, 0.02);
}

}  // namespace
