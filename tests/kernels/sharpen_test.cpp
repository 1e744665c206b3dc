#include "kernels/sharpen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/cpu_levels.h"
#include "support/guarded_plane.h"
#include "support/kernel_buffers.h"

namespace {

struct SharpenCase {
  const char* name;
  int width, height;
  std::vector<uint8_t> in, out;
};

std::vector<uint8_t> field(int w, int h, uint8_t value, std::vector<std::pair<int, uint8_t>> set) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h, value);
  for (auto [i, val] : set) v[i] = val;
  return v;
}

// Each sample gains trunc(0.6 x L / 9 + 0.5), L = 9c - its 3x3 block's sum.
std::vector<SharpenCase> sharpen_cases() {
  std::vector<SharpenCase> cases;
  cases.push_back({"flat", 9, 5, field(9, 5, 77, {}), field(9, 5, 77, {})});
  {
    // 200 in a field of 100: L = 800 gives 200 + trunc(53.8) = 253; its
    // eight neighbours L = -100, 100 + trunc(-6.2) = 94 (toward zero, not
    // 93); the rest see nothing.
    std::vector<std::pair<int, uint8_t>> ring;
    for (int y = 2; y <= 4; ++y)
      for (int x = 2; x <= 4; ++x) ring.push_back({y * 7 + x, 94});
    ring.push_back({3 * 7 + 3, 253});
    cases.push_back(
        {"bright_pixel", 7, 7, field(7, 7, 100, {{3 * 7 + 3, 200}}), field(7, 7, 100, ring)});
  }
  // In a corner the repeated edge counts the bright pixel four times in its
  // own block (L = 500) and twice in its edge neighbours' blocks (L = -200).
  cases.push_back({"bright_corner", 4, 3, field(4, 3, 100, {{0, 200}}),
                   field(4, 3, 100, {{0, 233}, {1, 88}, {4, 88}, {5, 94}})});
  // Alternating columns: L = +-240 inside, so the amplitude grows 1.8 times
  // (it grew 8.2 times and clipped at 0.6 x L); the edge columns repeat.
  cases.push_back(
      {"alternating_columns",
       6,
       3,
       {100, 140, 100, 140, 100, 140, 100, 140, 100, 140, 100, 140, 100, 140, 100, 140, 100, 140},
       {93, 156, 85, 156, 85, 148, 93, 156, 85, 156, 85, 148, 93, 156, 85, 156, 85, 148}});
  // One row: the rows above and below are the row itself, L = 6c - 3l - 3r.
  cases.push_back({"one_row", 6, 1, {100, 100, 200, 100, 100, 120}, {100, 81, 240, 81, 97, 124}});
  cases.push_back({"one_column", 1, 5, {100, 100, 200, 100, 100}, {100, 81, 240, 81, 100}});
  cases.push_back({"one_pixel", 1, 1, {200}, {200}});
  // Small changes round toward zero after the half: the neighbours of a
  // bump of one get L = -1 and trunc(0.43) = 0, the bump L = 8 and
  // trunc(1.03) = 1.
  cases.push_back({"tiny_bump", 3, 3, field(3, 3, 50, {{4, 51}}), field(3, 3, 50, {{4, 52}})});
  return cases;
}

TEST(Unsharp, CasesAtEveryLevelWithBothOverloads) {
  for (const SharpenCase& c : sharpen_cases()) {
    for (const CpuLevel& level : kCpuLevels) {
      if (!runnable(level)) continue;
      ScopedCpuLevel forced(level);
      for (bool own_buffer : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + level.name + (own_buffer ? " work" : " alloc"));
        GuardedPlane p(c.width, c.height, c.width + 5);
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x) p.at(x, y) = c.in[static_cast<size_t>(y) * c.width + x];
        std::vector<uint8_t> work(static_cast<size_t>(c.width) * c.height, 0xEE);
        if (own_buffer)
          unsharp_y(p.plane(), work.data());
        else
          unsharp_y(p.plane());
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x)
            EXPECT_EQ(p.at(x, y), c.out[static_cast<size_t>(y) * c.width + x]) << x << "," << y;
        EXPECT_EQ(p.damage(), "");
      }
    }
  }
}

TEST(Unsharp, VariantsMatchReference) {
  const int widths[] = {1, 2, 3, 16, 17, 18, 19, 33, 34, 35, 50, 67, 200};
  const int heights[] = {1, 2, 3, 8};
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    const UnsharpFn variant = sharpen_kernels().unsharp;
    uint32_t seed = 5;
    for (int w : widths)
      for (int h : heights)
        for (int kind = 0; kind < 3; ++kind) {
          SCOPED_TRACE(std::string(level.name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                       " kind " + std::to_string(kind));
          GuardedPlane p(w, h, w + 9);
          std::mt19937 rng(seed++);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              // random; a 0/255 checkerboard reaches L = +-2040; sparse
              // spikes in a mid field give every other magnitude.
              const uint8_t r = static_cast<uint8_t>(rng());
              p.at(x, y) = kind == 0   ? r
                           : kind == 1 ? ((x + y) % 2 ? 255 : 0)
                                       : (r % 5 == 0 ? r : 128);
            }
          // Output rows wider than the picture: their padding must stay.
          GuardedPlane want(w, h, w + 3, 1), got(w, h, w + 7, 2);
          unsharp_y_scalar(p.view(), want.plane(), RowSpan{0, h});
          variant(p.view(), got.plane(), RowSpan{0, h});
          ASSERT_EQ(got.diff(want), "");
          ASSERT_EQ(got.damage(), "");
          // Bands, bottom first and with spans past the edges, make the
          // same plane: each row reads its neighbours from the whole plane.
          GuardedPlane banded(w, h, w + 5, 3);
          const int cut = h / 2;
          variant(p.view(), banded.plane(), RowSpan{cut, h + 4});
          variant(p.view(), banded.plane(), RowSpan{-3, cut});
          ASSERT_EQ(banded.diff(want), "");
          ASSERT_EQ(banded.damage(), "");
        }
  }
}

// Without a work buffer the plane stays as it was.
TEST(Unsharp, WithoutWorkBufferLeavesPlaneUnchanged) {
  std::vector<uint8_t> plane = {100, 200, 100, 100, 0, 255};
  unsharp_y(Plane{plane.data(), 3, 3, 2}, nullptr);
  EXPECT_EQ(plane, (std::vector<uint8_t>{100, 200, 100, 100, 0, 255}));
}

}  // namespace
