#include "render/frame_render.h"

#include <gtest/gtest.h>

#include <string>

#include "kernels/sharpen.h"
#include "kernels/warp.h"
#include "support/cpu_levels.h"
#include "support/guarded_plane.h"
#include "support/kernel_buffers.h"

namespace {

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
  constexpr int kW = 130, kH = 98;
  const WarpTransform transforms[] = {{4.5, -3.25, 0.04}, {0, 0, 0}, {-20, 11, -0.2}};
  Frame src(kW, kH, 3);
  src.y.fill_random(1);
  src.u.fill_random(2);
  src.v.fill_random(3);
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    for (bool sharpen : {false, true})
      for (int bands : {1, 2, 3, 5, 49, 60}) {
        SCOPED_TRACE(std::string(level.name) + (sharpen ? " sharpen " : " plain ") +
                     std::to_string(bands) + " bands");
        FrameRenderer renderer;
        ASSERT_TRUE(renderer.start(kW, kH, bands, sharpen).ok());
        EXPECT_LE(renderer.bands(), std::min(bands, kH / 2));
        Frame got(kW, kH, 40);
        for (const WarpTransform& t : transforms) {
          Frame want(kW, kH, 20);
          warp_yuv420(src.view(), want.planes(), t, 0.9);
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

TEST(FrameRenderer, BandsLeaveMostCpusToTheEncoder) {
  struct Case {
    int cpus, height, bands;
  } const cases[] = {
      {1, 1080, 1},  {2, 1080, 1}, {4, 1080, 1}, {8, 1080, 2}, {15, 1080, 3},
      {64, 2160, 4}, {15, 64, 1},  {15, 128, 2}, {15, 360, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frame_bands_for(c.cpus, c.height), c.bands) << c.cpus << " cpus, " << c.height;
  EXPECT_GE(usable_cpus(), 1);
}

}  // namespace
