#include "kernels/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/cpu_levels.h"
#include "support/kernel_buffers.h"
#include "support/pictures.h"

namespace {

// ---------------------------------------------------------------- block difference

// Each size's single and four-at-once differences, at every level, on
// unaligned rows, flat, saturated and patterned blocks.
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
  struct Size {
    int side;
    BlockSadFn reference;
    BlockSadFn MotionKernels::*one;
    BlockSad4Fn MotionKernels::*four;
  };
  const Size sizes[] = {
      {kBlockSize, block_sad_scalar, &MotionKernels::block_sad, &MotionKernels::block_sad4},
      {kHalfBlock, half_sad_scalar, &MotionKernels::half_sad, &MotionKernels::half_sad4},
      {kQuarterBlock, quarter_sad_scalar, &MotionKernels::quarter_sad,
       &MotionKernels::quarter_sad4},
  };
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    SCOPED_TRACE(level.name);
    ScopedCpuLevel forced(level);
    for (const Size& size : sizes) {
      SCOPED_TRACE(size.side);
      const BlockSadFn sad = motion_kernels().*size.one;
      const BlockSad4Fn sad4 = motion_kernels().*size.four;
      const int starts[] = {0, 1, 3, 17, 31, 5 * kStride + 69};
      for (const auto& [a, b] : pairs) {
        for (int at : starts) {
          const uint64_t reference = size.reference(a->data() + at, b->data() + at, kStride);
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
            EXPECT_EQ(got[i], size.reference(four[i], b->data() + 3, kStride)) << first << "+" << i;
        }
      }
      const uint64_t samples = static_cast<uint64_t>(size.side) * size.side;
      EXPECT_EQ(size.reference(zeros.data(), full.data(), kStride), samples * 255u);
    }
  }
}

// The 2x2 means of every level against the reference, on odd sizes and
// padded rows, writing nothing beyond the half-size picture.
TEST(Halve, VariantsMatchTheReference) {
  constexpr uint8_t kGuardValue = 0x5A;
  const int sizes[][2] = {{2, 2}, {3, 5}, {33, 4}, {64, 9}, {65, 3}, {97, 10}, {454, 256}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1], hw = w / 2, hh = h / 2;
    const int src_stride = w + 7, dst_stride = hw + 5;
    const Picture inputs[] = {random_picture(src_stride, h, 21), filled(src_stride, h, 255),
                              checkerboard(src_stride, h, 1), gradient(src_stride, h)};
    for (size_t k = 0; k < std::size(inputs); ++k) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " input " << k);
      const ConstPlane in{inputs[k].data(), src_stride, w, h};
      Picture reference(static_cast<size_t>(dst_stride) * hh, kGuardValue);
      halve_scalar(in, Plane{reference.data(), dst_stride, hw, hh});
      EXPECT_EQ(reference[0], (inputs[k][0] + inputs[k][1] + inputs[k][src_stride] +
                               inputs[k][src_stride + 1] + 2) /
                                  4);
      for (const CpuLevel& level : kCpuLevels) {
        if (!runnable(level)) continue;
        SCOPED_TRACE(level.name);
        ScopedCpuLevel forced(level);
        Picture out(reference.size(), kGuardValue);
        motion_kernels().halve(in, Plane{out.data(), dst_stride, hw, hh});
        EXPECT_EQ(out, reference);  // the row padding keeps its guard value in both
      }
    }
  }
}

// A block's structure tensor and contrast, against the reference and
// against hand-made blocks whose values are known.
TEST(BlockTexture, VariantsMatchTheReference) {
  constexpr int kStride = 45;
  const Picture random = random_picture(kStride, 40, 31), zeros = filled(kStride, 40, 0);
  const Picture full = filled(kStride, 40, 255), checks = checkerboard(kStride, 40, 1);
  const Picture ramp = gradient(kStride, 40), squares = checkerboard(kStride, 40, 7);
  for (const Picture* p : {&random, &zeros, &full, &checks, &ramp, &squares}) {
    for (int at : {0, 1, 3 * kStride + 5, 7 * kStride + 13}) {
      BlockTexture reference;
      block_texture_scalar(p->data() + at, kStride, &reference);
      for (const CpuLevel& level : kCpuLevels) {
        if (!runnable(level)) continue;
        SCOPED_TRACE(level.name);
        ScopedCpuLevel forced(level);
        BlockTexture got;
        motion_kernels().block_texture(p->data() + at, kStride, &got);
        EXPECT_EQ(got.sxx, reference.sxx) << at;
        EXPECT_EQ(got.syy, reference.syy) << at;
        EXPECT_EQ(got.sxy, reference.sxy) << at;
        EXPECT_EQ(got.deviation, reference.deviation) << at;
      }
    }
  }
  // Flat: nothing. A checkerboard of single samples: every difference inside
  // the block is 255 (31 x 32 of them each way), its mean 128 (127.5 rounded).
  BlockTexture t;
  block_texture_scalar(full.data(), kStride, &t);
  EXPECT_EQ(t.sxx + t.syy + t.deviation, 0);
  block_texture_scalar(checks.data(), kStride, &t);
  EXPECT_EQ(t.sxx, 31 * 32 * 255 * 255);
  EXPECT_EQ(t.syy, 31 * 32 * 255 * 255);
  EXPECT_EQ(t.sxy, 31 * 31 * 255 * 255);  // both differences of a sample share their sign
  EXPECT_EQ(t.deviation, 512 * 128 + 512 * 127);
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
