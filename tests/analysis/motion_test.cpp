#include "analysis/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/motion_kernels.h"
#include "support/cpu_levels.h"
#include "support/kernel_buffers.h"
#include "support/scene.h"

namespace {

using Picture = std::vector<uint8_t>;

// The generator's scene seen with the camera at `pose`: a camera moving
// right makes the content move left, which the estimator reports as
// positive dx.
Picture textured(const ScenePose& pose, int width, int height) {
  Picture p(static_cast<size_t>(width) * height);
  render_scene_gray(pose, width, height, p.data(), width);
  return p;
}

Picture filled(int width, int height, uint8_t value) {
  return Picture(static_cast<size_t>(width) * height, value);
}

Picture random_picture(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  Picture p(static_cast<size_t>(width) * height);
  for (auto& v : p) v = static_cast<uint8_t>(rng());
  return p;
}

Picture checkerboard(int width, int height, int cell) {
  Picture p(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p[static_cast<size_t>(y) * width + x] = ((x / cell + y / cell) % 2) ? 255 : 0;
  return p;
}

Picture gradient(int width, int height) {
  Picture p(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((3 * x + 5 * y) & 0xff);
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

TEST(BlockSad, VariantsMatchTheReference) {
  constexpr int kStride = 101;  // wider than a block and odd, so rows are unaligned
  constexpr int kRows = 40;
  const Picture random_a = random_picture(kStride, kRows, 7);
  const Picture random_b = random_picture(kStride, kRows, 8);
  const Picture zeros = filled(kStride, kRows, 0), full = filled(kStride, kRows, 255);
  const Picture checks = checkerboard(kStride, kRows, 1), ramp = gradient(kStride, kRows);
  const std::pair<const Picture*, const Picture*> pairs[] = {
      {&random_a, &random_b}, {&zeros, &full},  {&full, &zeros},
      {&checks, &zeros},      {&ramp, &checks}, {&random_a, &random_a},
  };
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    SCOPED_TRACE(level.name);
    ScopedCpuLevel forced(level);
    const BlockSadFn sad = motion_kernels().block_sad;
    const BlockSad4Fn sad4 = motion_kernels().block_sad4;
    const int starts[] = {0, 1, 3, 17, 31, 5 * kStride + 69};
    for (const auto& [a, b] : pairs) {
      for (int at : starts) {
        const uint64_t reference = block_sad_scalar(a->data() + at, b->data() + at, kStride);
        EXPECT_EQ(sad(a->data() + at, b->data() + at, kStride), reference) << at;
      }
      // Four blocks of `a` at once against the block of `b` at 3, as the
      // search's rows of candidates use it.
      for (int first = 0; first + 3 < static_cast<int>(std::size(starts)); ++first) {
        const uint8_t* const four[4] = {a->data() + starts[first], a->data() + starts[first + 1],
                                        a->data() + starts[first + 2],
                                        a->data() + starts[first + 3]};
        uint64_t got[4];
        sad4(four, b->data() + 3, kStride, got);
        for (int i = 0; i < 4; ++i)
          EXPECT_EQ(got[i], block_sad_scalar(four[i], b->data() + 3, kStride)) << first << "+" << i;
      }
    }
  }
  EXPECT_EQ(block_sad_scalar(zeros.data(), full.data(), kStride), 1024u * 255u);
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

// ---------------------------------------------------------------- box blur

TEST(Boxblur3, ConstantPictures) {
  // Rows outside the picture are left out, so the first and last rows sum
  // six samples and a single row sums three; everything divides by nine.
  const struct {
    int width, height;
    uint8_t v;
  } cases[] = {{5, 4, 9}, {40, 3, 255}, {7, 1, 9}, {1, 5, 200}, {1, 1, 255}, {1, 2, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " v " << int{c.v});
    Picture p = filled(c.width, c.height, c.v);
    boxblur3(p.data(), c.width, c.height);
    for (int y = 0; y < c.height; ++y) {
      const int expected = c.height == 1                   ? c.v / 3
                           : (y == 0 || y == c.height - 1) ? 2 * c.v / 3
                                                           : c.v;
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(p[static_cast<size_t>(y) * c.width + x], expected) << x << "," << y;
    }
  }
}

TEST(Boxblur3, WithoutWorkBufferLeavesThePictureUnchanged) {
  Picture p = {0, 9, 18, 27, 90, 255};
  boxblur3(p.data(), 3, 2, nullptr);
  EXPECT_EQ(p, (Picture{0, 9, 18, 27, 90, 255}));
}

TEST(Boxblur3, EdgeColumnsRepeat) {
  Picture row = {0, 9, 18, 27};
  boxblur3(row.data(), 4, 1);
  EXPECT_EQ(row, (Picture{1, 3, 6, 8}));  // 9/9, 27/9, 54/9, 72/9

  Picture column = {9, 18, 27};  // width 1: each row counts its sample three times
  boxblur3(column.data(), 1, 3);
  EXPECT_EQ(column, (Picture{9, 18, 15}));  // 81/9, 162/9, 135/9
}

// The table's blur and the entry point give the reference's pixels at
// every level, and write nothing outside the picture: neither around it nor
// in the padding of rows wider than the picture.
TEST(Boxblur3, VariantsMatchTheReference) {
  constexpr size_t kGuard = 64;
  constexpr uint8_t kGuardValue = 0xA5;
  constexpr int kSrcPad = 5, kDstPad = 3;
  const int sizes[][2] = {{1, 1},  {1, 7},  {2, 3},   {17, 3}, {18, 2},    {33, 32},
                          {34, 5}, {35, 1}, {64, 64}, {66, 9}, {255, 254}, {454, 256}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    const size_t size = static_cast<size_t>(w) * h;
    const Picture inputs[] = {random_picture(w, h, 11), filled(w, h, 255), filled(w, h, 0),
                              checkerboard(w, h, 1), gradient(w, h)};
    for (size_t k = 0; k < std::size(inputs); ++k) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " input " << k);
      const Picture& in = inputs[k];
      Picture reference(size);
      boxblur3_scalar(ConstPlane{in.data(), w, w, h}, Plane{reference.data(), w, w, h});

      // The input again with padded rows, whose padding must not be read
      // into the result.
      const int src_stride = w + kSrcPad, dst_stride = w + kDstPad;
      Picture padded = random_picture(src_stride, h, 12);
      for (int y = 0; y < h; ++y)
        std::copy_n(&in[static_cast<size_t>(y) * w], w,
                    &padded[static_cast<size_t>(y) * src_stride]);

      for (const CpuLevel& level : kCpuLevels) {
        if (!runnable(level)) continue;
        SCOPED_TRACE(level.name);
        ScopedCpuLevel forced(level);
        const size_t out_size = static_cast<size_t>(dst_stride) * h;
        Picture out(out_size + 2 * kGuard, kGuardValue);
        motion_kernels().boxblur3(ConstPlane{padded.data(), src_stride, w, h},
                                  Plane{out.data() + kGuard, dst_stride, w, h});
        for (size_t i = 0; i < out.size(); ++i) {
          const long at = static_cast<long>(i) - static_cast<long>(kGuard);
          const bool picture = at >= 0 && at < static_cast<long>(out_size) && at % dst_stride < w;
          if (picture)
            ASSERT_EQ(out[i], reference[at / dst_stride * w + at % dst_stride]) << at;
          else
            ASSERT_EQ(out[i], kGuardValue) << at;
        }

        Picture plane(size + 2 * kGuard, kGuardValue);
        std::copy(in.begin(), in.end(), plane.begin() + kGuard);
        Picture own = plane;
        Picture work(size + 2 * kGuard, kGuardValue);
        boxblur3(plane.data() + kGuard, w, h, work.data() + kGuard);
        boxblur3(own.data() + kGuard, w, h);
        EXPECT_EQ(Picture(plane.begin() + kGuard, plane.end() - kGuard), reference);
        EXPECT_EQ(own, plane);
        for (size_t g = 0; g < kGuard; ++g) {
          ASSERT_EQ(plane[g], kGuardValue);
          ASSERT_EQ(plane[kGuard + size + g], kGuardValue);
          ASSERT_EQ(work[g], kGuardValue);
          ASSERT_EQ(work[kGuard + size + g], kGuardValue);
        }
      }
    }
  }
}

}  // namespace
