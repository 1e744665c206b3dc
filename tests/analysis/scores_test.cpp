#include "analysis/scores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Scores, SuggestedStrength) {
  const struct {
    double shakiness;
    int strength;
  } cases[] = {{0.0, 2},  {0.04, 2},      {0.24, 2},      {0.25, 3},  {0.5, 5},
               {0.55, 6}, {0.9499, 9},    {1.0, 10},      {7.0, 10},  {-3.0, 2},
               {NAN, 2},  {INFINITY, 10}, {-INFINITY, 2}, {1e300, 10}};
  for (const auto& c : cases) EXPECT_EQ(suggested_strength(c.shakiness), c.strength) << c.shakiness;
}

}  // namespace

namespace {

constexpr MotionState kMeasured = MotionState::kMeasured;
constexpr MotionState kUnmeasured = MotionState::kUnmeasured;
constexpr MotionState kCut = MotionState::kCut;

// A path from its steps: pose k is pose k - 1 plus step k (step 0 unused).
std::vector<CameraPose> path_of(const std::vector<CameraPose>& steps) {
  std::vector<CameraPose> path{CameraPose{0, 0, 0}};
  for (size_t k = 1; k < steps.size(); ++k) {
    const CameraPose& last = path.back();
    path.push_back(
        {last.x + steps[k].x, last.y + steps[k].y, last.angle + steps[k].angle, 1, steps[k].state});
  }
  return path;
}

TEST(Scores, MostlyUnmeasuredPathsSuggestStrengthZero) {
  EXPECT_EQ(suggested_strength(0.5, 10, 5), 5);  // half: still suggested
  EXPECT_EQ(suggested_strength(0.5, 10, 6), 0);
  EXPECT_EQ(suggested_strength(0.5, 0, 0), 5);
}

// The shakiness weighs each measured step against the trend of the
// measured steps of its shot around it: a steady pan is no shake, a shake
// is, whether a pan carries it or not, and what was not measured or lies
// across a cut counts for nothing.
TEST(Scores, ShakinessIsTheMeasuredStepsDepartureFromTheirTrend) {
  constexpr int kW = 640, kH = 360;  // a sixteenth of the shorter side: 22.5 px
  std::vector<CameraPose> pan(31, CameraPose{9, -4, 0.001}), shake(31), panned_shake(31);
  for (int k = 0; k < 31; ++k) {
    const double sign = k % 2 ? 1 : -1;
    shake[k] = {2.25 * sign, 0, 0};
    panned_shake[k] = {9 + 2.25 * sign, -4, 0.001};
  }
  EXPECT_NEAR(shakiness_of(path_of(pan), kW, kH), 0, 1e-12);
  // Steps of 2.25 px alternating about a trend of almost nothing: 0.6 x
  // 2.25 / 22.5 = 0.06, a little less where the trend sees more of one sign.
  const double shaken = shakiness_of(path_of(shake), kW, kH);
  EXPECT_NEAR(shaken, 0.06, 0.005);
  EXPECT_NEAR(shakiness_of(path_of(panned_shake), kW, kH), shaken, 1e-9);

  // A pair that could not be measured, or a cut, adds nothing, however
  // large its step was read.
  std::vector<CameraPose> marked = shake;
  marked[10] = {500, 0, 0.5, 0, kUnmeasured};
  marked[20] = {0, 300, 0, 0, kCut};
  EXPECT_NEAR(shakiness_of(path_of(marked), kW, kH), shaken, 0.01);
  // Too few steps to tell a trend: they count whole.
  EXPECT_NEAR(shakiness_of(path_of({{}, {2.25, 0, 0}}), kW, kH), 0.06, 1e-12);
  // Nothing measured: no shake.
  EXPECT_EQ(shakiness_of(path_of({{}, {5, 5, 0, 0, kUnmeasured}, {1, 1, 0, 0, kCut}}), kW, kH),
            0.0);
}

TEST(Scores, MarksCountThePairsThatWereNotMeasured) {
  const PathMarks m = marks_of(path_of({{},
                                        {1, 0, 0},
                                        {0, 0, 0, 0, kUnmeasured},
                                        {0, 0, 0, 0, kCut},
                                        {0, 0, 0, 0, kUnmeasured},
                                        {1, 1, 0, 1, kMeasured}}));
  EXPECT_EQ(m.pairs, 5);
  EXPECT_EQ(m.unmeasured, 2);
  EXPECT_EQ(m.cuts, 1);
}

}  // namespace
