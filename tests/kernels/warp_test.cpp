/*
 * Checks the YUV 4:2:0 warp against answers worked out by hand, against exact fractional
 * resampling, and against the scalar kernel as reference. A test fills a source frame, warps it
 * into a destination and compares pixels; many also ask the guarded planes for damage outside the
 * picture. The parameterised and variant tests repeat this for each runnable CPU level, which has
 * to be forced before the warp is called or its kernel fetched. The plain Warp tests run once, at
 * whatever level is in force.
 */
#include "kernels/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/cpu_levels.h"
#include "support/exact_sample.h"
#include "support/guarded_plane.h"
#include "support/kernel_buffers.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Yuv {
  GuardedPlane y, u, v;
  // Chroma sizes round down, so a 97 x 63 frame gets 48 x 31 chroma and a 1 x 1 frame gets empty
  // chroma planes. The extra 3 and 5 keep the U and V strides apart: w 70 with pad 3 gives strides
  // 73, 41 and 43, so a mixed-up stride shows in the pixels.
  Yuv(int w, int h, int pad, uint8_t seed)
      : y(w, h, w + pad, seed),
        u(w / 2, h / 2, w / 2 + pad + 3, seed + 1),
        v(w / 2, h / 2, w / 2 + pad + 5, seed + 2) {}
  Yuv420 planes() { return {y.plane(), u.plane(), v.plane()}; }
  ConstYuv420 view() const { return {y.view(), u.view(), v.view()}; }
};

// This form takes no RowSpan and covers the whole frame. The angle is in radians, and dx and dy
// are subtracted from the source position: dx 10 makes output x read source x - 10.
void warp(const Yuv& src, Yuv& dst, double dx, double dy, double angle, double zoom) {
  warp_yuv420(src.view(), dst.planes(), WarpTransform{dx, dy, angle}, zoom);
}

// Transforms without rotation whose source positions are exact halves:
// luma x maps to (ax * x + bx) / 2, likewise y. Chroma rows carry the
// vertical half-row step of their siting, zoom / 2 luma rows.
struct ExactCase {
  const char* name;
  double dx, dy, zoom;
  long ax, bx, ay, by;  // in halves of a luma pixel, for 96 x 64
};

constexpr int kW = 96, kH = 64;
// Zoom works about the centre (48, 32). At zoom 0.5, x maps to (x - 48) / 2 + 48 = (x + 48) / 2,
// hence ax 1 and bx kW / 2. The coefficients hold for 96 x 64 only, so a new frame size needs them
// worked out again.
const ExactCase kExactCases[] = {
    {"identity", 0, 0, 1, 2, 0, 2, 0},
    {"shift_right_10", 10, 0, 1, 2, -20, 2, 0},
    {"shift_half_pixel", 0.5, 0, 1, 2, -1, 2, 0},
    {"shift_up_left", -3, 1.5, 1, 2, 6, 2, -3},
    {"zoom_half", 0, 0, 0.5, 1, kW / 2, 1, kH / 2},
    // The translation is taken out in source pixels after the zoom: x maps
    // to (x - 48) / 2 - 3 + 48, y to (y - 32) / 2 + 2 + 32.
    {"zoom_half_shifted", 3, -2, 0.5, 1, kW / 2 - 6, 1, kH / 2 + 4},
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class WarpExact : public testing::TestWithParam<ExactCase> {};

TEST_P(WarpExact, MatchesExactResampling) {
  const ExactCase& c = GetParam();
  Yuv src(kW, kH, 11, 1);
  src.y.fill_random(7);
  src.u.fill_random(8);
  src.v.fill_random(9);
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    SCOPED_TRACE(level.name);
    ScopedCpuLevel forced(level);
    // A fresh destination for each level keeps one level's output from passing as the next one's.
    Yuv dst(kW, kH, 5, 77);
    warp(src, dst, c.dx, c.dy, 0, c.zoom);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        ASSERT_EQ(dst.y.at(x, y), exact_sample(src.y, c.ax * x + c.bx, c.ay * y + c.by, 2, 0))
            << "luma " << x << ", " << y;
    // Chroma of the block at (2k, 2i), in eighths of a chroma pixel: the
    // luma position halved, plus the siting's (zoom - 1) / 4 vertically.
    const long chroma_dy = static_cast<long>((c.zoom - 1) * 2);
    // The cast to long above loses nothing only while (zoom - 1) * 2 is whole: zoom 1 gives 0 and
    // zoom 0.5 gives -1, but 0.75 would give -0.5 and be cut to 0.
    for (int i = 0; i < kH / 2; ++i)
      for (int k = 0; k < kW / 2; ++k) {
        // Halves of a luma pixel are quarters of a chroma pixel, so doubling gives eighths. For
        // zoom_half at k = 0, i = 0: nx = 2 * 48 = 96, chroma column 12, and ny = 2 * 32 - 1 = 63,
        // chroma row 7.875.
        const long nx = 2 * (c.ax * 2 * k + c.bx), ny = 2 * (c.ay * 2 * i + c.by) + chroma_dy;
        ASSERT_EQ(dst.u.at(k, i), exact_sample(src.u, nx, ny, 8, 128)) << "u " << k << ", " << i;
        ASSERT_EQ(dst.v.at(k, i), exact_sample(src.v, nx, ny, 8, 128)) << "v " << k << ", " << i;
      }
    // EXPECT rather than ASSERT, so that damage to one plane does not hide damage to the others.
    EXPECT_EQ(dst.y.damage(), "");
    EXPECT_EQ(dst.u.damage(), "");
    EXPECT_EQ(dst.v.damage(), "");
  }
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WarpExact, testing::ValuesIn(kExactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The readable form of the cases above, as a user would state them.
TEST(Warp, IdentityCopiesAllButLastColumnAndRow) {
  Yuv src(kW, kH, 3, 1), dst(kW, kH, 0, 2);
  src.y.fill_random(1);
  src.u.fill_random(2);
  src.v.fill_random(3);
  warp(src, dst, 0, 0, 0, 1);
  // A position counts as inside only below width - 1 and height - 1, even when it is a whole
  // pixel. So x = 95 and y = 63 give the fill value although the source has a pixel there.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      ASSERT_EQ(dst.y.at(x, y), (x < kW - 1 && y < kH - 1) ? src.y.at(x, y) : 0) << x << "," << y;
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      // Chroma follows the same edge rule by its own size: column 47 and row 31 are fill, which is
      // 128 here and not 0.
      const bool inside = x < kW / 2 - 1 && y < kH / 2 - 1;
      ASSERT_EQ(dst.u.at(x, y), inside ? src.u.at(x, y) : 128) << x << "," << y;
      ASSERT_EQ(dst.v.at(x, y), inside ? src.v.at(x, y) : 128) << x << "," << y;
    }
}

TEST(Warp, HalfPixelShiftRoundsExactHalvesUp) {
  Yuv src(8, 4, 0, 1), dst(8, 4, 0, 2);
  const uint8_t row[8] = {10, 11, 20, 20, 255, 0, 3, 4};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) src.y.at(x, y) = row[x];
  warp(src, dst, 0.5, 0, 0, 1);
  // Output x reads source x - 0.5, the mean of row[x - 1] and row[x]: 10 and 11 give 22 / 2 = 11,
  // and 20 and 255 give 276 / 2 = 138. Column 0 would read -0.5 and is fill; column 7 reads 6.5
  // and is still inside.
  const uint8_t expected[8] = {0, 11, 16, 20, 138, 128, 2, 4};  // (a + b + 1) / 2
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.y.at(x, y), expected[x]) << x << "," << y;
  for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.y.at(x, 3), 0);
}

// Positions that are not finite, or whose floors leave the 32-bit range,
// must give the fill values and never touch the source.
struct FillCase {
  const char* name;
  double dx, dy, angle, zoom;
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }
// The wrap_int32 case catches a position cut to its low 32 bits: x + 4294967301 would become x +
// 5, a column inside the 34-pixel source. The far_in_int32 case fits the integer range and must
// fail the bounds test itself.
const FillCase kFillCases[] = {
    {"nan_angle", 0, 0, kNaN, 1},      {"nan_dx", kNaN, 0, 0, 1},
    {"nan_dy", 0, kNaN, 0, 0.8},       {"inf_angle", 0, 0, kInf, 1},
    {"inf_dx", kInf, 0, 0, 1},         {"minus_inf_dy", 0, -kInf, 0.1, 1},
    {"nan_zoom", 1, 1, 0, kNaN},       {"huge_dx", 1e300, 0, 0, 1},
    {"far_in_int32", 1e9, -2e9, 0, 1}, {"beyond_int32", -3e9, 0, 0, 1},
    {"below_int32", 0, 3e9, 0, 1},     {"wrap_int32", -4294967296.0 - 5, 0, 0, 1},
};

class WarpFill : public testing::TestWithParam<FillCase> {};

TEST_P(WarpFill, EverySampleIsFill) {
  const FillCase& c = GetParam();
  Yuv src(34, 22, 2, 1);
  src.y.fill_random(1);
  src.u.fill_random(2);
  src.v.fill_random(3);
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    SCOPED_TRACE(level.name);
    ScopedCpuLevel forced(level);
    Yuv dst(34, 22, 4, 9);
    warp(src, dst, c.dx, c.dy, c.angle, c.zoom);
    for (int y = 0; y < 22; ++y)
      for (int x = 0; x < 34; ++x) ASSERT_EQ(dst.y.at(x, y), 0) << x << "," << y;
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 17; ++x) {
        ASSERT_EQ(dst.u.at(x, y), 128) << x << "," << y;
        ASSERT_EQ(dst.v.at(x, y), 128) << x << "," << y;
      }
    EXPECT_EQ(dst.y.damage(), "");
    EXPECT_EQ(dst.u.damage(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WarpFill, testing::ValuesIn(kFillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Positive angles turn the picture clockwise on screen: content right of
// the centre moves down.
TEST(Warp, PositiveAngleTurnsClockwise) {
  Yuv src(64, 64, 0, 1), dst(64, 64, 0, 2);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      src.y.at(x, y) = (x >= 44 && x < 52 && y >= 28 && y < 36) ? 255 : 0;
  // Output (32, 47) lies 15 below the centre and reads 15 to its right, (47, 32), inside the white
  // block. Output (47, 32) reads (32, 17), which is black. A turn the other way would leave (32,
  // 47) black. The points read lie at least 3 pixels from the block's edge, so rounding in the
  // sine and cosine cannot change the result.
  warp(src, dst, 0, 0, M_PI / 2, 1);
  EXPECT_EQ(dst.y.at(32, 47), 255);  // was right of the centre, now below it
  EXPECT_EQ(dst.y.at(47, 32), 0);
}

// The form with every plane, size and line size spelled out reaches the same
// pixels as the views; all strides differ, so a swapped argument shows.
TEST(Warp, ArgumentListFormMatchesViews) {
  Yuv src(70, 42, 3, 1), by_views(70, 42, 1, 2), by_arguments(70, 42, 6, 3);
  src.y.fill_random(4);
  src.u.fill_random(5);
  src.v.fill_random(6);
  warp(src, by_views, 2.25, -3.5, 0.05, 0.85);
  // The source V plane comes after the transform, apart from Y and U, while the destination lists
  // its three pointers first and its strides last.
  warp_yuv420(src.y.data(), src.y.width(), src.y.height(), src.y.stride(), src.u.data(),
              src.u.stride(), 2.25, -3.5, 0.05, 0.85, src.v.data(), src.v.stride(),
              by_arguments.y.data(), by_arguments.u.data(), by_arguments.v.data(),
              by_arguments.y.width(), by_arguments.y.height(), by_arguments.y.stride(),
              by_arguments.u.stride(), by_arguments.v.stride());
  EXPECT_EQ(by_arguments.y.diff(by_views.y), "");
  EXPECT_EQ(by_arguments.u.diff(by_views.u), "");
  EXPECT_EQ(by_arguments.v.diff(by_views.v), "");
  EXPECT_EQ(by_arguments.y.damage(), "");
  EXPECT_EQ(by_arguments.u.damage(), "");
  EXPECT_EQ(by_arguments.v.damage(), "");
}

// ---- every variant against the reference ----

struct Geometry {
  int src_w, src_h, width, height, pad;
};
const Geometry kGeometries[] = {
    {96, 64, 96, 64, 0},  {97, 63, 97, 63, 7}, {33, 19, 33, 19, 13}, {64, 48, 70, 41, 1},
    {81, 57, 49, 35, 29}, {2, 2, 5, 3, 3},     {1, 1, 4, 4, 0},      {130, 6, 131, 7, 2},
};

struct Transform {
  double dx, dy, angle, zoom;
};

// Gives 57 transforms: 17 fixed ones with extreme and non-finite values, then 40 drawn from the
// seed.
std::vector<Transform> transforms(uint32_t seed) {
  std::vector<Transform> t = {
      {0, 0, 0, 1},
      {10, 0, 0, 1},
      {0.5, 0.5, 0, 1},
      {-7, 3, 0, 0.6},
      {0, 0, M_PI, 1},
      {0, 0, -M_PI / 2, 0.75},
      {3, -2, 100.0, 0.9},
      {1e10, 0, 0, 1},
      {0, -1e10, 0.1, 1},
      {kNaN, 0, 0, 1},
      {0, 0, kNaN, 1},
      {0, kInf, 0, 1},
      {2.5, -1.5, 0.25, 0.5},
      {0, 0, 0, 1.7},
      {1, -2, 0.02, 2.1},
      {0.3, 0, 0, 2.2},
      {-40.25, 12.75, 0, 0.875},
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> shift(-20, 20), angle(-0.3, 0.3), big(-7, 7),
      zoom(0.6, 1.0);
  // Braced lists evaluate left to right, so each entry draws dx, dy, angle and zoom in that order.
  // An added or reordered draw changes the random cases that follow it.
  for (int i = 0; i < 24; ++i) t.push_back({shift(rng), shift(rng), angle(rng), zoom(rng)});
  for (int i = 0; i < 8; ++i) t.push_back({shift(rng), shift(rng), big(rng), zoom(rng)});
  // Whole and half shifts put positions exactly on the plane's edges.
  for (int i = 0; i < 8; ++i)
    t.push_back({std::round(shift(rng) * 2) / 2, std::round(shift(rng) * 2) / 2, 0, 1});
  return t;
}

TEST(WarpVariants, MatchReferenceOnRandomTransformsSizesAndStrides) {
  auto run = [](WarpFn fn, const Yuv& s, Yuv& d, const Transform& t) {
    fn(s.view(), d.planes(), WarpTransform{t.dx, t.dy, t.angle}, t.zoom, RowSpan{0, d.y.height()});
  };
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    // Fetched inside the forced scope and again for each level, so that a choice made by CPU level
    // is the one under test.
    const WarpFn variant = warp_kernels().warp;
    // Restarting at 1 gives each level the same sources and transforms. A geometry uses four
    // seeds, three for the planes and one for the transforms.
    uint32_t seed = 1;
    for (const Geometry& g : kGeometries) {
      Yuv src(g.src_w, g.src_h, g.pad, 3);
      src.y.fill_random(seed++);
      src.u.fill_random(seed++);
      src.v.fill_random(seed++);
      for (const Transform& t : transforms(seed++)) {
        SCOPED_TRACE(std::string(level.name) + " " + std::to_string(g.width) + "x" +
                     std::to_string(g.height) + " dx " + std::to_string(t.dx) + " dy " +
                     std::to_string(t.dy) + " angle " + std::to_string(t.angle) + " zoom " +
                     std::to_string(t.zoom));
        // Different prior contents: equal results show every sample written.
        Yuv want(g.width, g.height, g.pad + 2, 10), got(g.width, g.height, g.pad + 1, 20);
        run(warp_yuv420_scalar, src, want, t);
        run(variant, src, got, t);
        ASSERT_EQ(got.y.diff(want.y), "");
        ASSERT_EQ(got.u.diff(want.u), "");
        ASSERT_EQ(got.v.diff(want.v), "");
        for (const GuardedPlane* p : {&got.y, &got.u, &got.v, &want.y, &want.u, &want.v})
          ASSERT_EQ(p->damage(), "");
      }
    }
  }
}

// Bands of any split, in any order, give the whole frame's bytes: each call
// writes its own rows (and the chroma of its even ones) and nothing else.
TEST(WarpVariants, BandsMakeTheWholeFrame) {
  // Rows run from the first bound up to but not including the second. Bounds outside the frame, as
  // in {-5, 1} and {63, 99}, are cut to it, and {0, 0} and {10, 4} are empty. Band {0, 17} ends on
  // even row 16 and so writes chroma row 8; {17, 40} starts its chroma at row 9, and {1, 2} has
  // none.
  const std::vector<std::vector<RowSpan>> splits = {
      {{0, 17}, {17, 40}, {40, 64}},
      {{32, 64}, {0, 32}},
      {{-5, 1}, {1, 2}, {2, 3}, {3, 63}, {63, 99}},
      {{0, 0}, {10, 4}, {0, 64}},
  };
  const Transform t{3.7, -2.2, 0.07, 0.85};
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    Yuv src(kW, kH, 5, 3);
    src.y.fill_random(1);
    src.u.fill_random(2);
    src.v.fill_random(3);
    Yuv want(kW, kH, 2, 10);
    warp_yuv420_scalar(src.view(), want.planes(), WarpTransform{t.dx, t.dy, t.angle}, t.zoom,
                       RowSpan{0, kH});
    for (size_t i = 0; i < splits.size(); ++i) {
      SCOPED_TRACE(std::string(level.name) + " split " + std::to_string(i));
      Yuv got(kW, kH, 3, 20);
      // The destination starts with other contents than the reference, so a row that no band
      // writes shows up as a difference.
      for (RowSpan band : splits[i])
        warp_yuv420(src.view(), got.planes(), WarpTransform{t.dx, t.dy, t.angle}, t.zoom, band);
      ASSERT_EQ(got.y.diff(want.y), "");
      ASSERT_EQ(got.u.diff(want.u), "");
      ASSERT_EQ(got.v.diff(want.v), "");
      for (const GuardedPlane* p : {&got.y, &got.u, &got.v}) ASSERT_EQ(p->damage(), "");
    }
    // One band writes its rows only.
    Yuv one(kW, kH, 3, 20), untouched(kW, kH, 3, 20);
    warp_yuv420(src.view(), one.planes(), WarpTransform{t.dx, t.dy, t.angle}, t.zoom,
                RowSpan{20, 30});
    // Both frames are built with the same arguments and start out equal, so untouched supplies the
    // expected bytes outside rows 20 to 29.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        ASSERT_EQ(one.y.at(x, y), y >= 20 && y < 30 ? want.y.at(x, y) : untouched.y.at(x, y))
            << x << "," << y;
    // Even luma rows 20 to 28 carry chroma rows 10 to 14.
    for (int y = 0; y < kH / 2; ++y)
      for (int x = 0; x < kW / 2; ++x)
        ASSERT_EQ(one.u.at(x, y), y >= 10 && y < 15 ? want.u.at(x, y) : untouched.u.at(x, y))
            << x << "," << y;
  }
}

}  // namespace
