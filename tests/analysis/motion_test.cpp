#include "analysis/motion.h"

#include <gtest/gtest.h>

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

// Whole and fractional shifts, rotations and both together, up to the
// search radius: block offsets refined below a pixel and the rotation
// median taken with the shift out put every estimate within a few
// hundredths of a pixel.
TEST(DetectFrameMotion, RecoversKnownShiftsAndRotations) {
  const KnownMotion cases[] = {
      {3, 0, 0},       {0, -5, 0},    {-7, 2, 0},     {12, -9, 0},         {14.6, -15.4, 0},
      {2.5, -1.5, 0},  {0.3, 0.7, 0}, {0, 0, 0.008},  {0, 0, -0.012},      {0, 0, 0.02},
      {-3, -2, -0.01}, {3, 3, 0.012}, {6, -3, 0.015}, {-1.25, 0.5, 0.004},
  };
  constexpr int kW = 454, kH = 256;
  Picture previous = textured({}, kW, kH);
  boxblur3(previous.data(), kW, kH);
  for (const KnownMotion& m : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << m.x << "," << m.y << " angle " << m.angle);
    Picture current = textured({m.x, m.y, m.angle}, kW, kH);
    boxblur3(current.data(), kW, kH);
    const MotionEstimate e = estimate(previous, current, kW, kH);
    EXPECT_NEAR(e.dx, m.x, 0.05);
    EXPECT_NEAR(e.dy, m.y, 0.05);
    EXPECT_NEAR(e.rotation, m.angle, 0.0003);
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

TEST(DetectFrameMotion, IdenticalPicturesGiveZeros) {
  const int sizes[][2] = {{454, 256}, {256, 256}, {341, 254}, {256, 455}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    const Picture p = textured({}, s[0], s[1]);
    expect_same(estimate(p, p, s[0], s[1]), MotionEstimate{});
  }
}

TEST(DetectFrameMotion, TooSmallOrMissingPicturesGiveZeros) {
  const Picture p = random_picture(64, 64, 3);
  const Picture q = random_picture(64, 64, 4);
  const struct {
    const uint8_t *previous, *current;
    int width, height;
  } cases[] = {
      {p.data(), q.data(), 31, 64},
      {p.data(), q.data(), 64, 31},
      {p.data(), q.data(), 0, 0},
      {p.data(), q.data(), -32, 64},
      {nullptr, q.data(), 64, 64},
      {p.data(), nullptr, 64, 64},
      // One block with nowhere to move: only offset (0, 0) exists.
      {p.data(), q.data(), 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    expect_same(detect_frame_motion(c.previous, c.current, c.width, c.height), MotionEstimate{});
  }
}

// With all differences equal, every block keeps the first candidate
// (lo_x, lo_y): 0 in the first block column (x) and row (y), -R elsewhere.
TEST(DetectFrameMotion, FlatPicturesKeepTheFirstCandidate) {
  const struct {
    int width, height;
    uint8_t before, after;
    double peak, shift;  // shift: the median both axes should show
  } cases[] = {
      // R = 6: blocks at (0, 0), (-6, 0), (0, -6), (-6, -6), medians -3.
      {64, 64, 9, 9, std::sqrt(72.0), -3.0},
      {64, 64, 255, 0, std::sqrt(72.0), -3.0},    // saturated: every difference 255 * 1024
      {454, 256, 0, 0, std::sqrt(512.0), -16.0},  // 13 of 14 columns, 7 of 8 rows at -16
      {320, 240, 200, 10, std::sqrt(512.0), -16.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " " << int{c.before} << "/" << int{c.after});
    const MotionEstimate e = estimate(filled(c.width, c.height, c.before),
                                      filled(c.width, c.height, c.after), c.width, c.height);
    EXPECT_EQ(e.peak_shift, c.peak);
    EXPECT_NEAR(e.dx, c.shift, 0.5);
    EXPECT_NEAR(e.dy, c.shift, 0.5);
  }
}

// A single block displaced by a known offset in an otherwise still picture:
// the peak is its length, the medians stay at zero.
TEST(DetectFrameMotion, OneMovedBlockSetsThePeak) {
  const struct {
    int width, height, bx, by, ox, oy;
  } cases[] = {
      {454, 256, 64, 64, 3, 4},
      {454, 256, 416, 192, -5, -2},
      // The centre block of 96 x 96 sits on the picture centre: its rotation
      // value is 0 rather than 0 / 0.
      {96, 96, 32, 32, 2, 1},
      // Blocks on an edge search each axis on its own: the first row may
      // look left, the first column up (R = 6 here).
      {96, 64, 32, 0, -4, 3},
      {96, 64, 0, 32, 4, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " block " << c.bx << "," << c.by);
    const Picture previous = textured({}, c.width, c.height);
    Picture current = previous;
    for (int r = 0; r < 32; ++r)
      std::memcpy(&current[static_cast<size_t>(c.by + r) * c.width + c.bx],
                  &previous[static_cast<size_t>(c.by + c.oy + r) * c.width + c.bx + c.ox], 32);
    const MotionEstimate e = estimate(previous, current, c.width, c.height);
    EXPECT_EQ(e.peak_shift, std::sqrt(double(c.ox * c.ox + c.oy * c.oy)));
    EXPECT_EQ(e.dx, 0.0);
    EXPECT_EQ(e.dy, 0.0);
    EXPECT_EQ(e.rotation, 0.0);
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
