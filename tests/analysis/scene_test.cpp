// The scene every media test looks at must move the documented way: the
// estimator sees the camera's motion, and whole-pixel pans shift the picture.
#include "support/scene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "analysis/motion.h"
#include "support/kernel_buffers.h"

namespace {

// The documented convention: a camera moving by d makes the estimator see
// about d (x, y scaled to the picture, angle as is). Scene, not estimator,
// is under test here, so the tolerances are loose.
TEST(Scene, CameraMotionIsWhatTheEstimatorMeasures) {
  struct Step {
    ScenePose from, to;
  };
  const Step steps[] =
      {
          {{0, 0, 0}, {5, 0, 0}},           {{10, 20, 0}, {10, 17, 0}},
          {{0, 0, 0}, {0, 0, 0.01}},        {{-4, 3, 0.01}, {-4, 3, 0}},
          {{0, 0, 0.02}, {2, -3, 0.02}},     // shift seen through a turned camera
          {{700, -900, 0}, {702, -899, 0}},  // far from the origin: still textured
      };
  const int w = 454, h = 256;
  std::vector<uint8_t> a(w * h), b(w * h);
  for (const Step& s : steps) {
    render_scene_gray(s.from, w, h, a.data(), w);
    render_scene_gray(s.to, w, h, b.data(), w);
    const MotionEstimate m = detect_frame_motion(a.data(), b.data(), w, h);
    EXPECT_NEAR(m.dx, s.to.x - s.from.x, 0.6);
    EXPECT_NEAR(m.dy, s.to.y - s.from.y, 0.6);
    EXPECT_NEAR(m.rotation, s.to.angle - s.from.angle, 0.003);
  }
}

// Pure translation by whole pixels shifts the rendered picture exactly.
TEST(Scene, WholePixelPanShiftsThePicture) {
  const int w = 64, h = 48;
  std::vector<uint8_t> a(w * h), b(w * h);
  render_scene_gray({0, 0, 0}, w, h, a.data(), w);
  render_scene_gray({3, 2, 0}, w, h, b.data(), w);
  for (int y = 0; y + 2 < h; ++y)
    for (int x = 0; x + 3 < w; ++x)
      ASSERT_EQ(b[y * w + x], a[(y + 2) * w + x + 3]) << x << "," << y;
}

}  // namespace
