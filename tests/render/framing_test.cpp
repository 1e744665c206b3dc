#include "render/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernels/warp.h"

namespace {

struct ZoomCase {
  const char* name;
  WarpTransform transform;  // placed among zero transforms
  int crop_max;
  double zoom, crop, tolerance;
};

void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

// At 1920 x 1080 the warp finds a luma sample inside for source positions
// 0 <= x < 1919 and 0 <= y < 1079, and a chroma sample, taken at luma
// (j, y + 0.5) for j <= 1918 and y <= 1078, for 0 <= x < 1918 and
// 0.5 <= y < 1078.5; the zoom keeps every position 1/1024 inside those
// bounds. The translation is taken out in source pixels after the zoom, so
// it does not shrink with it.
constexpr double kMargin = 1.0 / 1024;

const ZoomCase kZoomCases[] = {
    // At zoom 1 the last row and column would need the ones beyond them;
    // the last chroma row (luma 1078.5) sets the zoom: 1 - 0.0000018.
    {"AllZero", {0, 0, 0}, 0, 1 - kMargin / 538.5, kMargin / 538.5 * 100, 1e-12},
    // The left edge: 960 z + 96 <= 960 (less the margin).
    {"ShiftX", {96, 0, 0}, 0, (864 - kMargin) / 960, (1 - (864 - kMargin) / 960) * 100, 1e-12},
    // The right edge is shorter: the last chroma column (luma 1918) must stay
    // short of 1918.
    {"ShiftXOtherWay",
     {-96, 0, 0},
     0,
     (862 - kMargin) / 958,
     (1 - (862 - kMargin) / 958) * 100,
     1e-12},
    // The first chroma row sits at luma 0.5 and may not go above it.
    {"ShiftY",
     {0, 54, 0},
     0,
     (485.5 - kMargin) / 539.5,
     (1 - (485.5 - kMargin) / 539.5) * 100,
     1e-12},
    // The lower left chroma corner, turned down to 538.5 cos a + 960 sin a.
    {"Rotation",
     {0, 0, 0.05},
     0,
     (538.5 - kMargin) / (538.5 * std::cos(0.05) + 960 * std::sin(0.05)),
     (1 - (538.5 - kMargin) / (538.5 * std::cos(0.05) + 960 * std::sin(0.05))) * 100,
     1e-12},
    // Would need 460 / 960.
    {"LargeShift", {500, 0, 0}, 0, 0.6, 40.0, 0},
    {"NeedsHalfClampedTo06", {480, 0, 0}, 0, 0.6, 40.0, 0},
    // No zoom at all keeps the centre's source inside.
    {"BeyondTheEdgeClampedTo06", {960, 0, 0}, 0, 0.6, 40.0, 0},
    {"Exactly06", {384 - kMargin, 0, 0}, 0, 0.6, 40.0, 1e-12},
    {"CropMaxIgnoresTransforms", {700, -300, 0.3}, 1, 1.0, 0.0, 0},
};

class Zoom : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(Zoom, KeepsCornersInsideTheSource) {
  const ZoomCase& c = GetParam();
  std::vector<WarpTransform> transforms(5, WarpTransform{0, 0, 0});
  transforms[2] = c.transform;
  const Framing f = compute_zoom(transforms.data(), 5, 1920, 1080, c.crop_max);
  EXPECT_NEAR(f.zoom, c.zoom, c.tolerance);
  EXPECT_NEAR(f.crop_percent, c.crop, c.tolerance * 100);
}

INSTANTIATE_TEST_SUITE_P(Table, Zoom, ::testing::ValuesIn(kZoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Zoom, EveryFrameCountsAndTheStrongestWins) {
  const std::vector<WarpTransform> transforms = {{0, 54, 0}, {0, 60, 0}, {0, 0, 0.05}, {-20, 0, 0}};
  const Framing f = compute_zoom(transforms.data(), 4, 1920, 1080, 0);
  EXPECT_DOUBLE_EQ(f.zoom, (479.5 - kMargin) / 539.5);
}

// The zoom is what the warp can sample: at it no output sample, luma or
// chroma, shows the fill; a little closer to 1, the frame that set it does.
TEST(Zoom, TheWarpFindsEverySampleAtTheZoomAndNotBeyond) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<WarpTransform> transforms;
  };
  std::vector<Case> cases = {
      {"still", 96, 64, {{0, 0, 0}}},
      {"shifts", 96, 64, {{3, 0, 0}, {-2.5, 0, 0}, {0, 1.75, 0}, {0, -4, 0}}},
      {"turns", 160, 90, {{0, 0, 0.04}, {0, 0, -0.03}}},
      {"deep", 320, 240, {{20, -14, 0.05}, {-31, 9, -0.02}, {0, 0, 0}}},
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> shift(-12, 12), angle(-0.03, 0.03);
  for (int set = 0; set < 4; ++set) {
    Case c{"random", 200, 120, {}};
    for (int k = 0; k < 6; ++k) c.transforms.push_back({shift(rng), shift(rng), angle(rng)});
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.transforms.size());
    const Framing f = compute_zoom(c.transforms.data(), n, c.width, c.height, 0);
    ASSERT_GT(f.zoom, 0.6);
    // Planes of values the fill never has.
    std::vector<uint8_t> y(static_cast<size_t>(c.width) * c.height, 200);
    std::vector<uint8_t> uv(y.size() / 4, 60);
    const uint8_t* const src[3] = {y.data(), uv.data(), uv.data()};
    const int strides[3] = {c.width, c.width / 2, c.width / 2};
    auto fills = [&](const WarpTransform& t, double zoom) {
      std::vector<uint8_t> oy(y.size()), ou(uv.size()), ov(uv.size());
      uint8_t* const dst[3] = {oy.data(), ou.data(), ov.data()};
      warp_yuv420(const_yuv420(src, strides, c.width, c.height),
                  yuv420(dst, strides, c.width, c.height), t, zoom);
      return std::count(oy.begin(), oy.end(), kLumaFill) +
             std::count(ou.begin(), ou.end(), kChromaFill) +
             std::count(ov.begin(), ov.end(), kChromaFill);
    };
    double tightest = 2.0;
    int setting = 0;
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(fills(c.transforms[k], f.zoom), 0) << "frame " << k;
      const double own = compute_zoom(&c.transforms[k], 1, c.width, c.height, 0).zoom;
      if (own < tightest) tightest = own, setting = k;
    }
    EXPECT_DOUBLE_EQ(tightest, f.zoom);
    EXPECT_GT(fills(c.transforms[setting], std::min(1.0, f.zoom * 1.002)), 0);
  }
}

}  // namespace
