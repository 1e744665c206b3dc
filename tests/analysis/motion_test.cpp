#include "analysis/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/motion.h"
#include "support/cpu_levels.h"
#include "support/kernel_buffers.h"
#include "support/pictures.h"
#include "support/scene.h"

namespace {

// The generator's scene seen with the camera at `pose`: a camera moving
// right makes the content move left, which the estimator reports as
// positive dx.
Picture textured(const ScenePose& pose, int width, int height) {
  Picture p(static_cast<size_t>(width) * height);
  render_scene_gray(pose, width, height, p.data(), width);
  return p;
}

MotionEstimate estimate(const Picture& previous, const Picture& current, int width, int height) {
  return detect_frame_motion(previous.data(), current.data(), width, height);
}

void expect_same(const MotionEstimate& a, const MotionEstimate& b) {
  EXPECT_EQ(0, std::memcmp(&a.dx, &b.dx, sizeof(double))) << a.dx << " vs " << b.dx;
  EXPECT_EQ(0, std::memcmp(&a.dy, &b.dy, sizeof(double))) << a.dy << " vs " << b.dy;
  EXPECT_EQ(0, std::memcmp(&a.rotation, &b.rotation, sizeof(double)))
      << a.rotation << " vs " << b.rotation;
  EXPECT_EQ(0, std::memcmp(&a.peak_shift, &b.peak_shift, sizeof(double)))
      << a.peak_shift << " vs " << b.peak_shift;
}

// ---------------------------------------------------------------- estimator

struct KnownMotion {
  double x, y, angle;
};

void expect_still(const MotionEstimate& e, MotionState state) {
  EXPECT_EQ(e.state, state);
  EXPECT_EQ(e.dx, 0.0);
  EXPECT_EQ(e.dy, 0.0);
  EXPECT_EQ(e.rotation, 0.0);
}

// Whole and fractional shifts, rotations and both together, from a tenth
// of a pixel to a quarter of the shorter side (the far search's reach):
// every estimate within a few hundredths of a pixel.
TEST(DetectFrameMotion, RecoversKnownShiftsAndRotations) {
  const KnownMotion cases[] = {
      {3, 0, 0},       {0, -5, 0},    {-7, 2, 0},        {12, -9, 0},         {14.6, -15.4, 0},
      {2.5, -1.5, 0},  {0.3, 0.7, 0}, {0, 0, 0.008},     {0, 0, -0.012},      {0, 0, 0.02},
      {-3, -2, -0.01}, {3, 3, 0.012}, {6, -3, 0.015},    {-1.25, 0.5, 0.004}, {28.3, 0, 0},
      {-40.5, 22, 0},  {61, -12, 0},  {-25, -55, 0.006},
  };
  constexpr int kW = 454, kH = 256;
  Picture previous = textured({}, kW, kH);
  boxblur3(previous.data(), kW, kH);
  for (const KnownMotion& m : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << m.x << "," << m.y << " angle " << m.angle);
    Picture current = textured({m.x, m.y, m.angle}, kW, kH);
    boxblur3(current.data(), kW, kH);
    const MotionEstimate e = estimate(previous, current, kW, kH);
    EXPECT_EQ(e.state, MotionState::kMeasured);
    EXPECT_NEAR(e.dx, m.x, 0.05);
    EXPECT_NEAR(e.dy, m.y, 0.05);
    EXPECT_NEAR(e.rotation, m.angle, 0.0003);
    EXPECT_GT(e.confidence, 0.5);
  }
}

// The bottom of the V through the differences at -1, 0 and +1; on an exact
// V of slope k whose bottom lies at d (n + k|x - d|) it is d itself.
TEST(SubpixelOffset, BottomOfTheV) {
  const struct {
    uint64_t before, at, after;
    double offset;
  } cases[] = {
      {425, 125, 275, 0.25},        // n 50, k 300, d 0.25
      {275, 125, 425, -0.25},       // mirrored
      {300, 100, 300, 0.0},         // symmetric
      {7, 7, 7, 0.0},               // flat: no slope
      {300, 0, 200, 0.0},           // an exact match stays
      {1000, 10, 200, 10.0 / 990},  // the V would reach below zero: its bottom is held at zero
      {100, 200, 400, -0.5},  // a neighbour below the best (beyond the fine window): half a pixel
      {261120, 200000, 230000, 31120.0 / 122240},  // differences near the largest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.at << " " << c.after);
    EXPECT_NEAR(subpixel_offset(c.before, c.at, c.after), c.offset, 1e-12);
  }
}

TEST(DetectFrameMotion, IdenticalPicturesAreStillWithFullConfidence) {
  const int sizes[][2] = {{454, 256}, {256, 256}, {341, 254}, {256, 455}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    const Picture p = textured({}, s[0], s[1]);
    const MotionEstimate e = estimate(p, p, s[0], s[1]);
    expect_still(e, MotionState::kMeasured);
    EXPECT_EQ(e.peak_shift, 0.0);
    EXPECT_EQ(e.confidence, 1.0);
  }
}

// Nothing to measure: no picture, no whole block, or no texture at all
// (flat, a single straight edge, stripes) measures no motion and says so,
// however the pictures differ.
TEST(DetectFrameMotion, PicturesWithoutTextureAreUnmeasured) {
  const Picture p = random_picture(64, 64, 3);
  const Picture q = random_picture(64, 64, 4);
  const struct {
    const uint8_t *previous, *current;
    int width, height;
  } cases[] = {
      {p.data(), q.data(), 31, 64},  {p.data(), q.data(), 64, 31}, {p.data(), q.data(), 0, 0},
      {p.data(), q.data(), -32, 64}, {nullptr, q.data(), 64, 64},  {p.data(), nullptr, 64, 64},
      {p.data(), q.data(), 32, 32},  // one block, too few to agree
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    expect_still(detect_frame_motion(c.previous, c.current, c.width, c.height),
                 MotionState::kUnmeasured);
  }
  constexpr int kW = 454, kH = 256;
  const auto edge = [](int width, int height, int at) {
    Picture e = filled(width, height, 40);
    for (int y = 0; y < height; ++y)
      std::fill_n(&e[static_cast<size_t>(y) * width + at], width - at, 200);
    return e;
  };
  Picture stripes(static_cast<size_t>(kW) * kH), moved = stripes;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      stripes[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>((x * 37) % 256);
      moved[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(((x + 3) * 37) % 256);
    }
  const std::pair<Picture, Picture> flat[] = {
      {filled(kW, kH, 0), filled(kW, kH, 0)},
      {filled(kW, kH, 9), filled(kW, kH, 200)},
      {edge(kW, kH, 200), edge(kW, kH, 207)},  // slides along itself vertically
      {stripes, moved},
  };
  for (size_t k = 0; k < std::size(flat); ++k) {
    SCOPED_TRACE(k);
    expect_still(estimate(flat[k].first, flat[k].second, kW, kH), MotionState::kUnmeasured);
  }
}

// Blocks that tie keep the offset nearest zero: a pattern that repeats
// every 8 samples matches itself as well 8 samples away as in place.
TEST(DetectFrameMotion, TiesKeepTheOffsetNearestZero) {
  constexpr int kW = 256, kH = 256;
  const Picture p = checkerboard(kW, kH, 4);
  MotionScratch scratch;
  const MotionEstimate e = detect_frame_motion(p.data(), p.data(), kW, kH, scratch);
  ASSERT_FALSE(scratch.blocks.empty());
  for (const MotionScratch::Block& b : scratch.blocks) {
    ASSERT_TRUE(b.textured);
    EXPECT_EQ(b.ox, 0);
    EXPECT_EQ(b.oy, 0);
    EXPECT_FALSE(b.unique);  // the repeats are rivals as good as the match
  }
  expect_still(e, MotionState::kUnmeasured);
}

// Blocks that move against the rest are outliers: the motion is the rest's,
// and the longest offset is the longest of the blocks that agree.
TEST(DetectFrameMotion, OutliersLeaveTheMotionAlone) {
  constexpr int kW = 454, kH = 256;
  const Picture previous = textured({}, kW, kH);
  Picture current = previous;
  // Three blocks taken from elsewhere in the picture.
  for (int b : {2, 20, 45}) {
    const int bx = 32 * (b % 14), by = 32 * (b / 14);
    for (int r = 0; r < 32; ++r)
      std::memcpy(&current[static_cast<size_t>(by + r) * kW + bx],
                  &previous[static_cast<size_t>((by + r + 5) % kH) * kW + (bx + 9) % (kW - 32)],
                  32);
  }
  const MotionEstimate still = estimate(previous, current, kW, kH);
  expect_still(still, MotionState::kMeasured);
  EXPECT_EQ(still.peak_shift, 0.0);

  const MotionEstimate moved = estimate(previous, textured({3, 4, 0}, kW, kH), kW, kH);
  EXPECT_EQ(moved.state, MotionState::kMeasured);
  EXPECT_EQ(moved.peak_shift, 5.0);
}

// A still camera wins a near tie: half the picture moving as one leaves the
// motion exactly zero, whichever half has more texture.
TEST(DetectFrameMotion, AStillHalfOutweighsAMovingHalf) {
  constexpr int kW = 454, kH = 256;
  for (double speed : {2.5, -4.25, 9.0}) {
    SCOPED_TRACE(speed);
    const Picture background = textured({}, kW, kH);
    const Picture front = textured({1500, 900, 0}, kW, kH);
    const Picture front_moved = textured({1500 + speed, 900, 0}, kW, kH);
    Picture previous = background, current = background;
    for (int y = 0; y < kH; ++y) {
      std::memcpy(&previous[static_cast<size_t>(y) * kW], &front[static_cast<size_t>(y) * kW],
                  kW / 2);
      std::memcpy(&current[static_cast<size_t>(y) * kW], &front_moved[static_cast<size_t>(y) * kW],
                  kW / 2);
    }
    expect_still(estimate(previous, current, kW, kH), MotionState::kMeasured);
  }
}

// A table filmed from above: flat but for one thing in the middle, larger
// than the rest, that drifts by a fraction of a pixel, and two textured
// bands still with the camera: along the top and bottom edges (whose blocks
// touch the picture's edge) or a block row inside them. The bands are the
// camera, so the motion stays exactly zero, however near zero the drift.
TEST(DetectFrameMotion, StillBandsOutweighASlowMoverInAFlatMiddle) {
  constexpr int kW = 454, kH = 256;
  const Picture border = textured({}, kW, kH);
  const Picture mover = textured({1500, 900, 0}, kW, kH);
  for (int band : {0, 32}) {
    for (double drift : {0.3, -0.45}) {
      SCOPED_TRACE(testing::Message() << "band at " << band << ", drift " << drift);
      const Picture mover_moved = textured({1500 + drift, 900 - drift, 0}, kW, kH);
      Picture previous(static_cast<size_t>(kW) * kH, 128), current = previous;
      for (int y = 0; y < kH; ++y) {
        const size_t row = static_cast<size_t>(y) * kW;
        if ((y >= band && y < band + 32) || (y >= kH - band - 32 && y < kH - band)) {
          std::memcpy(&previous[row], &border[row], kW);
          std::memcpy(&current[row], &border[row], kW);
        } else if (y >= 80 && y < 176) {
          std::memcpy(&previous[row + 32], &mover[row + 32], 384);
          std::memcpy(&current[row + 32], &mover_moved[row + 32], 384);
        }
      }
      expect_still(estimate(previous, current, kW, kH), MotionState::kMeasured);
    }
  }
}

// Unrelated pictures are a cut: zero motion, flagged, however much texture.
TEST(DetectFrameMotion, UnrelatedPicturesAreACut) {
  const int sizes[][2] = {{454, 256}, {256, 454}, {340, 256}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    const Picture a = textured({}, s[0], s[1]);
    const Picture b = textured({1537, 911, 0.3}, s[0], s[1]);
    const MotionEstimate e = estimate(a, b, s[0], s[1]);
    expect_still(e, MotionState::kCut);
    EXPECT_EQ(e.confidence, 0.0);
  }
}

// A fade is no motion: the earlier picture's brightness is matched to the
// later one's before they are compared.
TEST(DetectFrameMotion, BrightnessChangesAreNoMotion) {
  constexpr int kW = 454, kH = 256;
  const Picture previous = textured({}, kW, kH);
  for (double gain : {0.5, 0.8, 1.3}) {
    for (const KnownMotion m : {KnownMotion{0, 0, 0}, KnownMotion{2.5, -1.25, 0}}) {
      SCOPED_TRACE(testing::Message() << "gain " << gain << " shift " << m.x << "," << m.y);
      Picture current = textured({m.x, m.y, 0}, kW, kH);
      for (uint8_t& v : current)
        v = static_cast<uint8_t>(std::clamp(std::lround(16 + (v - 16) * gain), 0L, 255L));
      const MotionEstimate e = estimate(previous, current, kW, kH);
      EXPECT_EQ(e.state, MotionState::kMeasured);
      EXPECT_NEAR(e.dx, m.x, 0.1);
      EXPECT_NEAR(e.dy, m.y, 0.1);
    }
  }
}

// Every dispatch level, with a fresh or a reused scratch, gives the scalar
// reference's estimate to the bit.
TEST(DetectFrameMotion, VariantsAndScratchMatchTheReference) {
  const int sizes[][2] = {{255, 254}, {454, 256}, {33, 32}, {64, 64}, {97, 71}};
  MotionScratch shared;
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    const std::pair<Picture, Picture> pairs[] = {
        {random_picture(w, h, 1), random_picture(w, h, 2)},
        {textured({}, w, h), textured({1.5, -2.25, 0.01}, w, h)},
        {filled(w, h, 0), filled(w, h, 255)},
        {checkerboard(w, h, 1), checkerboard(w, h, 3)},
        {gradient(w, h), checkerboard(w, h, 4)},
    };
    for (size_t k = 0; k < std::size(pairs); ++k) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " pair " << k);
      const Picture& a = pairs[k].first;
      const Picture& b = pairs[k].second;
      MotionEstimate reference;
      {
        ScopedCpuLevel scalar(kCpuLevels[0]);
        reference = estimate(a, b, w, h);
      }
      for (const CpuLevel& level : kCpuLevels) {
        if (!runnable(level)) continue;
        SCOPED_TRACE(level.name);
        ScopedCpuLevel forced(level);
        expect_same(estimate(a, b, w, h), reference);
        expect_same(detect_frame_motion(a.data(), b.data(), w, h, shared), reference);
      }
    }
  }
}

// ---------------------------------------------------------------- median

TEST(MedD, Examples) {
  const struct {
    std::vector<double> values;
    double median;
  } cases[] = {
      {{3, 1, 2}, 2},           {{4, 1, 3, 2}, 2.5},  {{-7.25}, -7.25},
      {{5, -1, -1, 8, -1}, -1}, {{0.5, 0.25}, 0.375}, {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 4.5},
  };
  for (const auto& c : cases) {
    const std::vector<double> before = c.values;
    EXPECT_EQ(med_d(c.values.data(), static_cast<int>(c.values.size())), c.median);
    EXPECT_EQ(c.values, before);
  }
}

}  // namespace
