#include "kernels/sharpen16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/sharpen.h"
#include "kernels/warp16.h"
#include "support/cpu_levels.h"
#include "support/guarded_plane.h"

namespace {

void set_rows(GuardedPlane16& p, const std::vector<int>& samples) {
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x)
      p.at(x, y) = static_cast<uint16_t>(samples[static_cast<size_t>(y) * p.width() + x]);
}

// The 8-bit sharpen's cases where the depth's range leaves room, and the
// clamps at 0 and at the depth's ceiling where it does not.
struct Case {
  const char* name;
  int depth, width, height;
  std::vector<int> in, out;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"flat", 10, 4, 3, std::vector<int>(12, 700), std::vector<int>(12, 700)});
  // 200 in 100: L = 800, 200 + 53; the neighbours L = -100, 100 - 6.
  c.push_back({"bright_pixel",
               10,
               3,
               3,
               {100, 100, 100, 100, 200, 100, 100, 100, 100},
               {94, 94, 94, 94, 253, 94, 94, 94, 94}});
  // 1000 in 100 at 10 bits: L = 7200, 1000 + 480 is cut to 1023; the
  // neighbours L = -900, 100 - 59.
  c.push_back({"ceiling",
               10,
               3,
               3,
               {100, 100, 100, 100, 1000, 100, 100, 100, 100},
               {41, 41, 41, 41, 1023, 41, 41, 41, 41}});
  // A dark pixel in a bright field at 12 bits: L = -31600 takes it below
  // 0, where it stops; its neighbours' L = 3950 takes them past 4095.
  c.push_back({"floor",
               12,
               3,
               3,
               {4000, 4000, 4000, 4000, 50, 4000, 4000, 4000, 4000},
               {4095, 4095, 4095, 4095, 0, 4095, 4095, 4095, 4095}});
  // 16 bits: the sums leave 16-bit lanes; the ceiling is 65535.
  c.push_back({"sixteen_bits", 16, 3, 1, {65535, 0, 65535}, {65535, 0, 65535}});
  c.push_back({"one_row", 10, 6, 1, {100, 100, 200, 100, 100, 120}, {100, 81, 240, 81, 97, 124}});
  return c;
}

TEST(Unsharp16, CasesAtEveryLevel) {
  for (const Case& c : cases())
    for (const CpuLevel& level : kCpuLevels) {
      if (!runnable(level)) continue;
      SCOPED_TRACE(std::string(c.name) + " " + level.name);
      ScopedCpuLevel forced(level);
      GuardedPlane16 in(c.width, c.height, c.width + 5), out(c.width, c.height, c.width + 2, 9);
      GuardedPlane16 want(c.width, c.height, c.width);
      set_rows(in, c.in);
      set_rows(want, c.out);
      unsharp_y16(in.view(), out.plane(), c.depth, RowSpan{0, c.height});
      EXPECT_EQ(out.diff(want), "");
      EXPECT_EQ(out.damage(), "");
    }
}

// The SIMD sharpen's integer rounding is the reference's double formula for
// every Laplacian a 16-bit picture can have, both as an integer quotient and
// through the float product the vectors use.
TEST(Unsharp16, IntegerRoundingIsTheDoubleFormulaOverTheWholeRange) {
  constexpr int kMax = 8 * 65535;
  for (int laplace = -kMax; laplace <= kMax; ++laplace) {
    const int n = 2 * laplace + 15;
    const int by_float = static_cast<int>(static_cast<float>(n) * (1.0f / 30));
    if (n / 30 != sharpen_delta(laplace) || by_float != sharpen_delta(laplace))
      FAIL() << "L = " << laplace << ": " << n / 30 << ", " << by_float << " vs "
             << sharpen_delta(laplace);
  }
}

// At depth 8 the 16-bit sharpen gives the 8-bit one's values.
TEST(Unsharp16, DepthEightIsTheEightBitSharpen) {
  GuardedPlane p8(37, 9, 40);
  p8.fill_random(4);
  GuardedPlane16 p(37, 9, 41), got(37, 9, 37);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 37; ++x) p.at(x, y) = p8.at(x, y);
  GuardedPlane want(37, 9, 37);
  unsharp_y_scalar(p8.view(), want.plane(), RowSpan{0, 9});
  unsharp_y16_scalar(p.view(), got.plane(), 8, RowSpan{0, 9});
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 37; ++x) ASSERT_EQ(got.at(x, y), want.at(x, y)) << x << "," << y;
}

TEST(Unsharp16, VariantsMatchReference) {
  const int widths[] = {1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 25, 33, 34, 50, 67, 200};
  const int heights[] = {1, 2, 3, 8};
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    const Unsharp16Fn variant = sharpen16_kernels().unsharp;
    uint32_t seed = 5;
    for (int depth : {9, 10, 12, 16})
      for (int w : widths)
        for (int h : heights)
          for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(std::string(level.name) + " depth " + std::to_string(depth) + " " +
                         std::to_string(w) + "x" + std::to_string(h) + " kind " +
                         std::to_string(kind));
            const int max = sample_max(depth);
            GuardedPlane16 p(w, h, w + 9);
            std::mt19937 rng(seed++);
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) {
                // random; a 0/max checkerboard reaches L = +-8 max; sparse
                // spikes in a mid field; all bits set, beyond the depth.
                const int r = static_cast<int>(rng() % (max + 1));
                p.at(x, y) = static_cast<uint16_t>(kind == 0   ? r
                                                   : kind == 1 ? ((x + y) % 2 ? max : 0)
                                                   : kind == 2 ? (r % 5 == 0 ? r : max / 2)
                                                               : 0xFFFF);
              }
            GuardedPlane16 want(w, h, w + 3, 1), got(w, h, w + 7, 2);
            unsharp_y16_scalar(p.view(), want.plane(), depth, RowSpan{0, h});
            variant(p.view(), got.plane(), depth, RowSpan{0, h});
            ASSERT_EQ(got.diff(want), "");
            ASSERT_EQ(got.damage(), "");
            // Bands, bottom first and past the edges, make the same plane.
            GuardedPlane16 banded(w, h, w + 5, 3);
            variant(p.view(), banded.plane(), depth, RowSpan{h / 2, h + 4});
            variant(p.view(), banded.plane(), depth, RowSpan{-3, h / 2});
            ASSERT_EQ(banded.diff(want), "");
            ASSERT_EQ(banded.damage(), "");
          }
  }
}

}  // namespace
