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

const WindowCase kWindowCases[] = {
    {0, 10, 0, 0, 1},                          // strength 0 still smooths, cut at the start
    {0, 10, 5, 4, 6},                          // over three poses inside
    {0, 10, 9, 8, 9},                          // cut at the end
    {5, 2, 0, 0, 1},                           // two poses: both the mean of both
    {5, 2, 1, 0, 1},      {10, 40, 0, 0, 16},  // first pose: raw 0 to 16
    {10, 40, 20, 4, 36},                       // full window of 33
    {10, 40, 39, 23, 39},                      // last pose: the last 17
    {10, 5, 2, 0, 4},                          // path shorter than the window
};

TEST(Smoothing, WindowsAreCutAtBothEnds) {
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

}  // namespace
