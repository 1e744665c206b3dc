#include "render/framing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct ZoomCase {
  const char* name;
  WarpTransform transform;  // placed among zero transforms
  int crop_max;
  double zoom, crop, tolerance;
};

void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

const ZoomCase kZoomCases[] = {
    {"AllZero", {0, 0, 0}, 0, 1.0, 0.0, 0},
    // Corners sit at W and H, so a shift of 96 reaches 960 + 96.
    {"ShiftX", {96, 0, 0}, 0, 960.0 / 1056.0, (1 - 960.0 / 1056.0) * 100, 1e-12},
    {"ShiftXOtherWay", {-96, 0, 0}, 0, 960.0 / 1056.0, (1 - 960.0 / 1056.0) * 100, 1e-12},
    {"ShiftY", {0, 54, 0}, 0, 540.0 / 594.0, (1 - 540.0 / 594.0) * 100, 1e-12},
    {"Rotation", {0, 0, 0.05}, 0, 0.919454, 8.0546, 5e-7},
    {"LargeShift", {500, 0, 0}, 0, 0.657534, 34.2466, 5e-7},
    {"NeedsHalfClampedTo06", {960, 0, 0}, 0, 0.6, 40.0, 0},
    {"Exactly06", {640, 0, 0}, 0, 0.6, 40.0, 1e-12},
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
  EXPECT_DOUBLE_EQ(f.zoom, 540.0 / 600.0);
}

}  // namespace
