// The scene every media test looks at must move the documented way: the
// estimator sees the camera's motion, and whole-pixel pans shift the picture.
#include "support/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// What the looks draw: the plain scene by default, black at the bottom of a
// fade, nothing in common across a cut, discs on black, glyphs on a page,
// and a foreground that moves with its own edge.
TEST(Scene, LooksDrawWhatTheySay) {
  constexpr int w = 160, h = 120;
  using Frame = std::vector<uint8_t>;
  const auto draw = [&](const FrameLook& look, int k = 0, ScenePose pose = {}) {
    Frame f(w * h);
    render_frame(look, k, pose, w, h, 1, f.data(), w);
    return f;
  };
  Frame plain(w * h);
  render_scene_gray({3, -2, 0.01}, w, h, plain.data(), w);
  EXPECT_EQ(draw(FrameLook{}, 5, {3, -2, 0.01}), plain);

  const Frame black = draw(FrameLook{.brightness = 0});
  EXPECT_TRUE(std::all_of(black.begin(), black.end(), [](uint8_t v) { return v == 16; }));

  const Frame first_shot = draw(FrameLook{}), other_shot = draw(FrameLook{.shot = 1});
  int same = 0;
  for (int i = 0; i < w * h; ++i) same += std::abs(other_shot[i] - first_shot[i]) < 3;
  EXPECT_LT(same, w * h / 4);

  const Frame sprites = draw(FrameLook{.kind = SceneKind::kSprites});
  const long dark = std::count(sprites.begin(), sprites.end(), 16);
  EXPECT_GT(dark, w * h / 2);
  EXPECT_LT(dark, w * h);
  EXPECT_NE(draw(FrameLook{.kind = SceneKind::kSprites}, 3), sprites);  // they move on their own

  const Frame text = draw(FrameLook{.kind = SceneKind::kText});
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](uint8_t v) { return v == 30 || v == 210; }));
  EXPECT_GT(std::count(text.begin(), text.end(), 210), w * h / 20);

  // A foreground over the left half, then 8 pixels further right: its
  // picture moves with it, the background stays.
  const Frame a = draw(FrameLook{.foreground_share = 0.5, .foreground_x = 0});
  const Frame b = draw(FrameLook{.foreground_share = 0.5, .foreground_x = 8});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x + 8 < w / 2; ++x) ASSERT_EQ(b[y * w + x + 8], a[y * w + x]) << x << "," << y;
    for (int x = w / 2 + 8; x < w; ++x) ASSERT_EQ(b[y * w + x], a[y * w + x]) << x << "," << y;
  }
}

}  // namespace
