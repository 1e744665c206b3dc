/*
 * Renders frames through FrameRenderer in bands and compares every plane with a reference made by
 * calling the warp and sharpen kernels over the whole frame. The source planes hold random
 * samples, and each expected frame is built afresh while the rendered frame is reused from one
 * transform to the next. Other tests count the levels of a 10-bit ramp, hand over a depth the
 * renderer was not started for, and check the band count chosen from cpus and height.
 */
#include "render/frame_render.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernels/sharpen.h"
#include "kernels/sharpen16.h"
#include "kernels/warp.h"
#include "kernels/warp16.h"
#include "support/cpu_levels.h"
#include "support/guarded_plane.h"
#include "support/kernel_buffers.h"

namespace {

// An 8-bit 4:2:0 frame. The chroma sides come from integer division, so w and h should be even.
struct Frame {
  GuardedPlane y, u, v;
  Frame(int w, int h, uint8_t seed)
      : y(w, h, w + 16, seed),
        u(w / 2, h / 2, w / 2 + 8, seed + 1),
        v(w / 2, h / 2, w / 2 + 8, seed + 2) {}
  Yuv420 planes() { return {y.plane(), u.plane(), v.plane()}; }
  ConstYuv420 view() const { return {y.view(), u.view(), v.view()}; }
};

// However many bands share a frame, and whether a helper runs, the frame's
// bytes are those of the whole-frame warp and sharpen, frame after frame.
TEST(FrameRenderer, AnyBandCountGivesTheWholeFrameBytes) {
  // The chroma planes are 65 x 49, odd on both sides. 49 bands would leave one chroma row for
  // each, and 60 asks for more bands than there are chroma rows.
  constexpr int kW = 130, kH = 98;
  const WarpTransform transforms[] = {{4.5, -3.25, 0.04}, {0, 0, 0}, {-20, 11, -0.2}};
  Frame src(kW, kH, 3);
  src.y.fill_random(1);
  src.u.fill_random(2);
  src.v.fill_random(3);
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    // Lives to the end of this pass of the loop, so the reference and the renderer both run while
    // the level is forced.
    ScopedCpuLevel forced(level);
    for (bool sharpen : {false, true})
      for (int bands : {1, 2, 3, 5, 49, 60}) {
        SCOPED_TRACE(std::string(level.name) + (sharpen ? " sharpen " : " plain ") +
                     std::to_string(bands) + " bands");
        FrameRenderer renderer;
        ASSERT_TRUE(renderer.start(kW, kH, bands, sharpen).ok());
        // Only an upper bound: asked for 60 bands, the renderer may use at most 98 / 2 = 49.
        EXPECT_LE(renderer.bands(), std::min(bands, kH / 2));
        // Kept across the transforms, so a row the renderer failed to write would still hold the
        // previous frame's samples and differ from the new reference.
        Frame got(kW, kH, 40);
        for (const WarpTransform& t : transforms) {
          Frame want(kW, kH, 20);
          warp_yuv420(src.view(), want.planes(), t, 0.9);
          // Sharpens luma in place; the expected chroma is the plain warp in both modes.
          if (sharpen) unsharp_y(want.y.plane());
          renderer.render(src.view(), got.planes(), t, 0.9);
          ASSERT_EQ(got.y.diff(want.y), "");
          ASSERT_EQ(got.u.diff(want.u), "");
          ASSERT_EQ(got.v.diff(want.v), "");
          for (const GuardedPlane* p : {&got.y, &got.u, &got.v}) ASSERT_EQ(p->damage(), "");
        }
      }
  }
}

// The chroma sides follow the format's log2 factors. The casts are there because seed + 1 is
// computed as an int.
struct Frame16 {
  GuardedPlane16 y, u, v;
  Frame16(int w, int h, const Yuv16Format& f, uint16_t seed)
      : y(w, h, w + 16, seed),
        u(chroma_extent(w, f.log2_chroma_w), chroma_extent(h, f.log2_chroma_h),
          chroma_extent(w, f.log2_chroma_w) + 8, static_cast<uint16_t>(seed + 1)),
        v(chroma_extent(w, f.log2_chroma_w), chroma_extent(h, f.log2_chroma_h),
          chroma_extent(w, f.log2_chroma_w) + 4, static_cast<uint16_t>(seed + 2)) {}
  Yuv16 planes() { return {y.plane(), u.plane(), v.plane()}; }
  ConstYuv16 view() const { return {y.view(), u.view(), v.view()}; }
};

// A 16-bit frame of every layout goes through the same bands: its samples
// are those of the whole-frame warp and sharpen.
TEST(FrameRenderer, SixteenBitFramesOfEveryLayoutGiveTheWholeFrameSamples) {
  // Both sides are odd, so a subsampled chroma side cannot be exactly half of the luma side.
  constexpr int kW = 131, kH = 97;
  const WarpTransform transforms[] = {{4.5, -3.25, 0.04}, {-20, 11, -0.2}};
  for (const Yuv16Format& f : {kYuv420p10, kYuv422p10, kYuv444p10, Yuv16Format{16, 1, 1}}) {
    Frame16 src(kW, kH, f, 3);
    // Keeps the random samples within what the format's depth can hold.
    const uint32_t max = static_cast<uint32_t>(sample_max(f.depth));
    src.y.fill_random(1, max);
    src.u.fill_random(2, max);
    src.v.fill_random(3, max);
    for (const CpuLevel& level : kCpuLevels) {
      if (!runnable(level)) continue;
      ScopedCpuLevel forced(level);
      for (bool sharpen : {false, true})
        for (int bands : {1, 2, 3, 5}) {
          SCOPED_TRACE(std::string(level.name) + " chroma " + std::to_string(f.log2_chroma_w) +
                       std::to_string(f.log2_chroma_h) + (sharpen ? " sharpen " : " plain ") +
                       std::to_string(bands) + " bands");
          FrameRenderer renderer;
          ASSERT_TRUE(renderer.start(kW, kH, bands, sharpen, f.depth).ok());
          Frame16 got(kW, kH, f, 40);
          for (const WarpTransform& t : transforms) {
            // The 16-bit sharpen reads one plane and writes another, so the warp is made twice:
            // warped.y is its input, while want supplies the chroma and, without sharpening, the
            // luma too. The reference uses the scalar kernels whichever level is forced.
            Frame16 warped(kW, kH, f, 20), want(kW, kH, f, 30);
            warp_yuv16_scalar(src.view(), warped.planes(), f, t, 0.9, RowSpan{0, kH});
            warp_yuv16_scalar(src.view(), want.planes(), f, t, 0.9, RowSpan{0, kH});
            if (sharpen)
              unsharp_y16_scalar(warped.y.view(), want.y.plane(), f.depth, RowSpan{0, kH});
            renderer.render(src.view(), got.planes(), f, t, 0.9);
            ASSERT_EQ(got.y.diff(want.y), "");
            ASSERT_EQ(got.u.diff(want.u), "");
            ASSERT_EQ(got.v.diff(want.v), "");
            for (const GuardedPlane16* p : {&got.y, &got.u, &got.v}) ASSERT_EQ(p->damage(), "");
          }
        }
    }
  }
}

// A smooth 10-bit ramp, turned, zoomed and sharpened, keeps its fine
// levels: far more than the 256 an 8-bit picture can hold.
TEST(FrameRenderer, ATenBitGradientKeepsMoreThan256Levels) {
  constexpr int kW = 320, kH = 180;
  Frame16 src(kW, kH, kYuv420p10, 3), out(kW, kH, kYuv420p10, 5);
  // x * 3 + y runs from 0 to 1136 and is scaled by 896 / 1140, less than one level a step, so the
  // ramp holds each of the 893 levels from 64 to 956.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      src.y.at(x, y) = static_cast<uint16_t>(64 + (x * 3 + y) * 896 / (3 * kW + kH));
  FrameRenderer renderer;
  ASSERT_TRUE(renderer.start(kW, kH, 2, true, 10).ok());
  renderer.render(src.view(), out.planes(), kYuv420p10, WarpTransform{3.3, -2.1, 0.02}, 0.95);
  // A set drops repeats, so its size is the number of distinct luma levels.
  std::set<uint16_t> levels;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) levels.insert(out.y.at(x, y));
  // The bound lies below the ramp's 893 levels because the zoom of 0.95 and the shift push some of
  // its ends out of the picture.
  EXPECT_GT(levels.size(), 700u);
}

// Started for one depth and handed the other, the renderer warps without
// the sharpen rather than writing through a work plane it does not have.
TEST(FrameRenderer, AFrameOfAnotherDepthIsWarpedUnsharpened) {
  constexpr int kW = 64, kH = 64;
  Frame16 src(kW, kH, kYuv420p10, 3), got(kW, kH, kYuv420p10, 5), want(kW, kH, kYuv420p10, 7);
  src.y.fill_random(1, 1023);
  src.u.fill_random(2, 1023);
  src.v.fill_random(3, 1023);
  FrameRenderer renderer;
  // No depth is passed here, unlike the 10-bit tests, yet sharpening is asked for.
  ASSERT_TRUE(renderer.start(kW, kH, 2, true).ok());
  renderer.render(src.view(), got.planes(), kYuv420p10, WarpTransform{1, 2, 0.1}, 0.9);
  // The expected frame is the warp alone, so any sharpening of the luma would show as a
  // difference.
  warp_yuv16_scalar(src.view(), want.planes(), kYuv420p10, WarpTransform{1, 2, 0.1}, 0.9,
                    RowSpan{0, kH});
  EXPECT_EQ(got.y.diff(want.y), "");
  EXPECT_EQ(got.u.diff(want.u), "");
}

// The table fits one band per four cpus and one per 64 rows, whichever is fewer, held between 1
// and 4: 15 cpus allow 3 bands, but a height of 128 allows only 2.
TEST(FrameRenderer, BandsLeaveMostCpusToTheEncoder) {
  struct Case {
    int cpus, height, bands;
  } const cases[] = {
      {1, 1080, 1},  {2, 1080, 1}, {4, 1080, 1}, {8, 1080, 2}, {15, 1080, 3},
      {64, 2160, 4}, {15, 64, 1},  {15, 128, 2}, {15, 360, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frame_bands_for(c.cpus, c.height), c.bands) << c.cpus << " cpus, " << c.height;
  // The count depends on the machine running the test, so only its lower limit can be checked.
  EXPECT_GE(usable_cpus(), 1);
}

}  // namespace
