// The quality measurement judges the estimator and the renderer by this
// probe, so it must itself recover known camera steps far more closely than
// the errors it is there to measure.
#include "support/motion_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/scene.h"

namespace {

struct KnownStep {
  int width, height;
  ScenePose from, to;
};

TEST(MotionProbe, RecoversKnownCameraSteps) {
  const KnownStep cases[] = {
      {640, 360, {0, 0, 0}, {0.3, -0.7, 0}},
      {640, 360, {0, 0, 0}, {5.25, 2.5, 0}},
      {640, 360, {0, 0, 0}, {0.5, 0.5, 0}},
      {640, 360, {0, 0, 0}, {0, 0, 0.003}},
      {640, 360, {10, 3, 0.01}, {12.4, 1.1, 0.006}},  // a step seen through a turned camera
      {1920, 1080, {0, 0, 0}, {15.25, -12.5, 0.004}},
      {1920, 1080, {100, -50, 0.01}, {92.2, -41.7, 0.016}},
  };
  for (const KnownStep& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " to " << c.to.x << ","
                                    << c.to.y << "," << c.to.angle);
    std::vector<uint8_t> previous(static_cast<size_t>(c.width) * c.height),
        current(previous.size());
    render_scene_gray(c.from, c.width, c.height, previous.data(), c.width);
    render_scene_gray(c.to, c.width, c.height, current.data(), c.width);
    const ProbeStep s =
        MotionProbe(c.width, c.height).measure(previous.data(), current.data(), c.width);
    // The step in the earlier camera's frame: R(-a0) (t1 - t0), a1 - a0.
    const double tx = c.to.x - c.from.x, ty = c.to.y - c.from.y;
    const double co = std::cos(c.from.angle), si = std::sin(c.from.angle);
    EXPECT_EQ(s.regions, 12);
    EXPECT_NEAR(s.dx, co * tx + si * ty, 0.02);
    EXPECT_NEAR(s.dy, -si * tx + co * ty, 0.02);
    EXPECT_NEAR(s.angle, c.to.angle - c.from.angle, 4e-5);
  }
}

TEST(MotionProbe, FramesTooSmallOrMissingGiveNoRegions) {
  const std::vector<uint8_t> frame(64 * 64, 100);
  EXPECT_EQ(MotionProbe(63, 64).measure(frame.data(), frame.data(), 64).regions, 0);
  EXPECT_EQ(MotionProbe(64, 64).measure(nullptr, frame.data(), 64).regions, 0);
}

}  // namespace
