/*
 * Checks the 16-bit warp for 4:2:0, 4:2:2 and 4:4:4 pictures in three ways: against sample
 * positions worked out in the test, against the 8-bit warp, and against the scalar reference. A
 * test builds a source picture, forces one runnable CPU level, warps into a picture whose rows
 * have another stride, then compares the visible samples and asks the guarded planes for stray
 * writes. The forced level lasts as long as its scope, so the warp, or the lookup of its variant,
 * has to happen inside that scope. The last test covers the plane views alone and warps nothing.
 */
#include "kernels/warp16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/warp.h"
#include "support/cpu_levels.h"
#include "support/exact_sample.h"
#include "support/guarded_plane.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The shifts turn a luma size or position into a chroma one: 4:2:2 has 1 and 0, so its chroma is
// half as wide and just as high.
struct Layout {
  const char* name;
  int log2_w, log2_h;
};
constexpr Layout kLayouts[] = {{"420", 1, 1}, {"422", 1, 0}, {"444", 0, 0}};

// A picture of one layout with padded rows; chroma planes as FFmpeg sizes
// them (rounded up), each with its own stride.
struct Yuv16Picture {
  Yuv16Format format;
  GuardedPlane16 y, u, v;
  // The paddings differ between planes, so a stride taken from the wrong plane shows up. A 97x63
  // picture in 4:2:0 with pad 7 gets a luma stride of 104 and 49x32 chroma planes with strides 59
  // (49 + 10) and 61 (49 + 12). The seeds differ as well, which keeps the prior contents of the
  // planes apart.
  Yuv16Picture(int w, int h, int pad, const Yuv16Format& f, uint16_t seed)
      : format(f),
        y(w, h, w + pad, seed),
        u(chroma_extent(w, f.log2_chroma_w), chroma_extent(h, f.log2_chroma_h),
          chroma_extent(w, f.log2_chroma_w) + pad + 3, static_cast<uint16_t>(seed + 1)),
        v(chroma_extent(w, f.log2_chroma_w), chroma_extent(h, f.log2_chroma_h),
          chroma_extent(w, f.log2_chroma_w) + pad + 5, static_cast<uint16_t>(seed + 2)) {}
  Yuv16 planes() { return {y.plane(), u.plane(), v.plane()}; }
  ConstYuv16 view() const { return {y.view(), u.view(), v.view()}; }
  // Consecutive seeds give u and v different samples, so swapped chroma planes can't compare
  // equal. Samples are bounded by the depth's maximum, not by 16 bits.
  void fill_random(uint32_t seed) {
    const uint32_t max = static_cast<uint32_t>(sample_max(format.depth));
    y.fill_random(seed, max);
    u.fill_random(seed + 1, max);
    v.fill_random(seed + 2, max);
  }
  // Chroma gets the same value as luma; a caller that wants another luma value overwrites y
  // afterwards.
  void fill(uint16_t value) {
    for (GuardedPlane16* p : {&y, &u, &v})
      for (int r = 0; r < p->height(); ++r)
        for (int x = 0; x < p->width(); ++x) p->at(x, r) = value;
  }
  // Reports the first plane that differs, in the order y, u, v, with the plane's name in front; an
  // empty string means equal. The first entry spells out std::tuple because the bare braces after
  // it can't give the list its element type.
  std::string diff(const Yuv16Picture& o) const {
    for (auto [a, b, n] : {std::tuple{&y, &o.y, "y "}, {&u, &o.u, "u "}, {&v, &o.v, "v "}})
      if (std::string d = a->diff(*b); !d.empty()) return n + d;
    return "";
  }
  std::string damage() const {
    for (const GuardedPlane16* p : {&y, &u, &v})
      if (std::string d = p->damage(); !d.empty()) return d;
    return "";
  }
};

Yuv16Format format_of(const Layout& l, int depth) { return {depth, l.log2_w, l.log2_h}; }

// Warps the whole frame in one band. The span counts luma rows, also for chroma, and the format
// comes from dst, so src must have been made with the same one.
void warp_with(Warp16Fn fn, const Yuv16Picture& src, Yuv16Picture& dst, const WarpTransform& t,
               double zoom) {
  fn(src.view(), dst.planes(), dst.format, t, zoom, RowSpan{0, dst.y.height()});
}

// Warps without rotation whose positions are exact in sixteenths: the
// source of each sample follows from the layout's siting as documented, a
// chroma sample (k, i) sitting at luma (k << log2_w, (i << log2_h) + o).
struct ExactCase {
  const char* name;
  double dx, dy, zoom;
};
const ExactCase kExactCases[] = {
    {"identity", 0, 0, 1},       {"shift_right_10", 10, 0, 1}, {"shift_half", 0.5, -1.5, 1},
    {"shift_up_left", -3, 2, 1}, {"zoom_half", 0, 0, 0.5},     {"zoom_half_shifted", 3, -2, 0.5},
};

// The expected samples are computed here from the geometry and not taken from the scalar warp, so
// an error shared by the reference and its variants would still show.
TEST(Warp16, EveryLayoutSamplesWhereItsSitingSays) {
  constexpr int kW = 48, kH = 32;
  for (const Layout& layout : kLayouts)
    for (const ExactCase& c : kExactCases) {
      const Yuv16Format f = format_of(layout, 10);
      Yuv16Picture src(kW, kH, 7, f, 1);
      src.fill_random(11);
      for (const CpuLevel& level : kCpuLevels) {
        if (!runnable(level)) continue;
        SCOPED_TRACE(std::string(layout.name) + " " + c.name + " " + level.name);
        ScopedCpuLevel forced(level);
        Yuv16Picture dst(kW, kH, 3, f, 77);
        warp_yuv16(src.view(), dst.planes(), f, WarpTransform{c.dx, c.dy, 0}, c.zoom,
                   RowSpan{0, kH});
        // Source position of luma (x, y): (x - c) * zoom - d + c, centre c.
        auto source = [&](double x, double centre, double d) {
          return (x - centre) * c.zoom - d + centre;
        };
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            // Positions become whole sixteenths; lround only removes floating-point residue, since
            // the cases are chosen to land on them. With zoom 0.5 and dx 3, luma x = 0 comes from
            // (0 - 24) * 0.5 - 3 + 24 = 9, which is 144 sixteenths.
            const long nx = std::lround(source(x, kW / 2.0, c.dx) * 16);
            const long ny = std::lround(source(y, kH / 2.0, c.dy) * 16);
            ASSERT_EQ(dst.y.at(x, y), exact_sample(src.y, nx, ny, 16, 0))
                << "luma " << x << "," << y;
          }
        // Chroma rows sit midway between the luma rows they cover: (2 - 1) / 2 = 0.5 in 4:2:0, and
        // 0 where chroma has full height. Columns get no such offset, as a chroma sample shares
        // the position of the left luma sample.
        const double o = ((1 << layout.log2_h) - 1) / 2.0;
        for (int i = 0; i < dst.u.height(); ++i)
          for (int k = 0; k < dst.u.width(); ++k) {
            // The warp is defined in luma coordinates, so a chroma sample is mapped there first
            // and its source is then scaled back to the chroma grid. In 4:2:0 with zoom 0.5 and no
            // shift, chroma row 0 sits at 0.5, maps to (0.5 - 16) * 0.5 + 16 = 8.25, and (8.25 -
            // 0.5) / 2 = 3.875 is 62 sixteenths.
            const double px = source(k << layout.log2_w, kW / 2.0, c.dx);
            const double py = source((i << layout.log2_h) + o, kH / 2.0, c.dy);
            const long nx = std::lround(px / (1 << layout.log2_w) * 16);
            const long ny = std::lround((py - o) / (1 << layout.log2_h) * 16);
            // 512 is the neutral chroma value at 10 bits, (1023 + 1) / 2, expected where the
            // source lies outside the picture; luma expects 0 there.
            ASSERT_EQ(dst.u.at(k, i), exact_sample(src.u, nx, ny, 16, 512))
                << "u " << k << "," << i;
            ASSERT_EQ(dst.v.at(k, i), exact_sample(src.v, nx, ny, 16, 512))
                << "v " << k << "," << i;
          }
        EXPECT_EQ(dst.damage(), "");
      }
    }
}

// At depth 8 the 16-bit warp of 4:2:0 gives the 8-bit warp's values, sample
// for sample: one arithmetic for both.
TEST(Warp16, DepthEightIsTheEightBitWarp) {
  constexpr int kW = 70, kH = 42;
  const Yuv16Format f{8, 1, 1};
  GuardedPlane y8(kW, kH, kW + 3), u8(kW / 2, kH / 2, kW / 2 + 1), v8(kW / 2, kH / 2, kW / 2 + 2);
  y8.fill_random(1);
  u8.fill_random(2);
  v8.fill_random(3);
  GuardedPlane16 y(kW, kH, kW + 5), u(kW / 2, kH / 2, kW / 2 + 4), v(kW / 2, kH / 2, kW / 2);
  // The samples are widened without scaling, so both warps start from equal numbers.
  for (auto [wide, narrow] : {std::pair{&y, &y8}, {&u, &u8}, {&v, &v8}})
    for (int r = 0; r < narrow->height(); ++r)
      for (int x = 0; x < narrow->width(); ++x) wide->at(x, r) = narrow->at(x, r);
  // The NaN angle brings the fill values into the comparison too.
  const WarpTransform transforms[] = {
      {0, 0, 0}, {2.25, -3.5, 0.05}, {-7.1, 4.3, -0.3}, {0, 0, kNaN}};
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    for (const WarpTransform& t : transforms) {
      SCOPED_TRACE(std::string(level.name) + " dx " + std::to_string(t.dx));
      GuardedPlane oy(kW, kH, kW), ou(kW / 2, kH / 2, kW / 2), ov(kW / 2, kH / 2, kW / 2);
      warp_yuv420(ConstYuv420{y8.view(), u8.view(), v8.view()},
                  Yuv420{oy.plane(), ou.plane(), ov.plane()}, t, 0.85);
      GuardedPlane16 wy(kW, kH, kW + 1), wu(kW / 2, kH / 2, kW / 2 + 1), wv(kW / 2, kH / 2, kW / 2);
      warp_yuv16(ConstYuv16{y.view(), u.view(), v.view()},
                 Yuv16{wy.plane(), wu.plane(), wv.plane()}, f, t, 0.85, RowSpan{0, kH});
      for (auto [wide, narrow] : {std::pair{&wy, &oy}, {&wu, &ou}, {&wv, &ov}})
        for (int r = 0; r < narrow->height(); ++r)
          for (int x = 0; x < narrow->width(); ++x)
            ASSERT_EQ(wide->at(x, r), narrow->at(x, r)) << x << "," << r;
    }
  }
}

// Positions that are not finite or far outside give the depth's fill, and
// samples above the depth's range (a bad decoder's) come out clamped to it.
TEST(Warp16, FillAndCeilingFollowTheDepth) {
  // The two finite shifts exceed the 32-bit integer range, about 2.1e9, one on each side, so a
  // position converted to an integer before its range is checked would fail here.
  const WarpTransform outside[] = {{kNaN, 0, 0}, {0, 0, kInf}, {1e10, 0, 0}, {-3e9, 0, 0}};
  for (const Layout& layout : kLayouts)
    for (int depth : {9, 10, 12, 16})
      for (const CpuLevel& level : kCpuLevels) {
        if (!runnable(level)) continue;
        SCOPED_TRACE(std::string(layout.name) + " depth " + std::to_string(depth) + " " +
                     level.name);
        ScopedCpuLevel forced(level);
        const Yuv16Format f = format_of(layout, depth);
        const uint16_t max = static_cast<uint16_t>(sample_max(depth));
        Yuv16Picture src(34, 22, 2, f, 1);
        src.fill_random(5);
        for (const WarpTransform& t : outside) {
          Yuv16Picture dst(34, 22, 4, f, 9);
          warp_yuv16(src.view(), dst.planes(), f, t, 1, RowSpan{0, 22});
          Yuv16Picture want(34, 22, 0, f, 0);
          // Chroma fill is half the range, 512 at 10 bits and 32768 at 16; the loop below then
          // sets luma to 0.
          want.fill(static_cast<uint16_t>((max + 1) / 2));
          for (int r = 0; r < 22; ++r)
            for (int x = 0; x < 34; ++x) want.y.at(x, r) = 0;
          ASSERT_EQ(dst.diff(want), "");
          ASSERT_EQ(dst.damage(), "");
        }
        // Saturated: every sample inside stays at the ceiling; all bits
        // set are cut to it.
        for (uint16_t value : {max, uint16_t{0xFFFF}}) {
          src.fill(value);
          Yuv16Picture dst(34, 22, 4, f, 9);
          warp_yuv16(src.view(), dst.planes(), f, WarpTransform{0.37, -0.61, 0.1}, 0.9,
                     RowSpan{0, 22});
          for (const GuardedPlane16* p : {&dst.y, &dst.u, &dst.v})
            for (int r = 0; r < p->height(); ++r)
              for (int x = 0; x < p->width(); ++x) {
                // Only the ceiling or the plane's fill is accepted, so a blend of the two at the
                // picture's border fails.
                const int fill = p == &dst.y ? 0 : (max + 1) / 2;
                // This check alone would accept a picture made of nothing but fill, which is why
                // the centre samples are tested separately below.
                ASSERT_TRUE(p->at(x, r) == max || p->at(x, r) == fill) << x << "," << r;
              }
          // The centre is inside in every plane.
          ASSERT_EQ(dst.y.at(17, 11), max);
          ASSERT_EQ(dst.u.at(dst.u.width() / 2, dst.u.height() / 2), max);
        }
      }
}

// ---- every variant against the reference ----

struct Geometry {
  int src_w, src_h, width, height, pad;
};
// Output sizes may differ from the source in either direction, and the 1x1 and 2x2 sources leave a
// single chroma sample in 4:2:0.
const Geometry kGeometries[] = {
    {96, 64, 96, 64, 0},  {97, 63, 97, 63, 7}, {33, 19, 33, 19, 13}, {64, 48, 70, 41, 1},
    {81, 57, 49, 35, 29}, {2, 2, 5, 3, 3},     {1, 1, 4, 4, 0},      {130, 6, 131, 7, 2},
};

// Returns 35 transforms: 13 fixed ones, with whole and fractional shifts, half and quarter turns,
// an angle of many turns and positions that can't be represented, then 22 drawn from the seed.
std::vector<std::pair<WarpTransform, double>> transforms(uint32_t seed) {
  std::vector<std::pair<WarpTransform, double>> t = {
      {{0, 0, 0}, 1},
      {{10, 0, 0}, 1},
      {{0.5, 0.5, 0}, 1},
      {{-7, 3, 0}, 0.6},
      {{0, 0, M_PI}, 1},
      {{0, 0, -M_PI / 2}, 0.75},
      {{3, -2, 100.0}, 0.9},
      {{1e10, 0, 0}, 1},
      {{kNaN, 0, 0}, 1},
      {{0, kInf, 0}, 1},
      {{2.5, -1.5, 0.25}, 0.5},
      {{1, -2, 0.02}, 2.1},
      {{-40.25, 12.75, 0}, 0.875},
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> shift(-20, 20), angle(-0.3, 0.3), zoom(0.6, 1.0);
  for (int i = 0; i < 16; ++i) t.push_back({{shift(rng), shift(rng), angle(rng)}, zoom(rng)});
  // Rounds the shifts to half samples: a draw of 3.3 becomes round(6.6) / 2 = 3.5. Without
  // rotation or zoom, the whole picture then shares one fractional position.
  for (int i = 0; i < 6; ++i)
    t.push_back({{std::round(shift(rng) * 2) / 2, std::round(shift(rng) * 2) / 2, 0}, 1});
  return t;
}

// Random, saturated and 0/max edge pictures, every layout, depths 9 to 16,
// odd sizes, strides wider than the width and guard samples: each level's
// variant gives the reference's samples and writes nothing else.
TEST(Warp16Variants, MatchReference) {
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    const Warp16Fn variant = warp16_kernels().warp;
    // Restarts for each level, so the levels all meet the same pictures and transforms.
    uint32_t seed = 1;
    constexpr int kDepths[] = {9, 10, 12, 16};
    // A layout takes 8 x 3 = 24 turns, a multiple of four, so a given geometry and kind meets the
    // same depth in each layout: the second geometry with kind 2 is turn 5 and gets depth 10. A
    // change to the number of geometries or kinds shifts this pairing.
    int turn = 0;
    for (const Layout& layout : kLayouts)
      for (const Geometry& g : kGeometries)
        for (int kind = 0; kind < 3; ++kind) {
          // The depths take turns, so each meets every layout and kind.
          const int depth = kDepths[turn++ % 4];
          const Yuv16Format f = format_of(layout, depth);
          const uint16_t max = static_cast<uint16_t>(sample_max(depth));
          Yuv16Picture src(g.src_w, g.src_h, g.pad, f, 3);
          if (kind == 0) src.fill_random(seed++);
          if (kind == 1) src.fill(max);
          // Runs of three samples alternate between 0 and the maximum and flip on each row, giving
          // full-range steps in both directions.
          if (kind == 2)
            for (GuardedPlane16* p : {&src.y, &src.u, &src.v})
              for (int r = 0; r < p->height(); ++r)
                for (int x = 0; x < p->width(); ++x) p->at(x, r) = (x / 3 + r) % 2 ? max : 0;
          for (const auto& [t, zoom] : transforms(seed++)) {
            SCOPED_TRACE(std::string(level.name) + " " + layout.name + " depth " +
                         std::to_string(depth) + " kind " + std::to_string(kind) + " " +
                         std::to_string(g.width) + "x" + std::to_string(g.height) + " dx " +
                         std::to_string(t.dx) + " angle " + std::to_string(t.angle) + " zoom " +
                         std::to_string(zoom));
            // Different prior contents: equal results show every sample written.
            Yuv16Picture want(g.width, g.height, g.pad + 2, f, 10);
            Yuv16Picture got(g.width, g.height, g.pad + 1, f, 20);
            warp_with(warp_yuv16_scalar, src, want, t, zoom);
            warp_with(variant, src, got, t, zoom);
            ASSERT_EQ(got.diff(want), "");
            ASSERT_EQ(got.damage(), "");
            ASSERT_EQ(want.damage(), "");
          }
        }
  }
}

// Bands of any split, in any order, give the whole frame's samples in every
// layout: chroma row i belongs to luma row i << log2_h only.
TEST(Warp16Variants, BandsMakeTheWholeFrame) {
  // The splits cover an odd cut, bottom before top, single rows and spans past both edges. In
  // 4:2:0 the band {1, 2} holds no chroma row, while {2, 3} holds chroma row 1, whose luma row is
  // 2.
  const std::vector<std::vector<RowSpan>> splits = {
      {{0, 17}, {17, 40}, {40, 63}},
      {{31, 63}, {0, 31}},
      {{-5, 1}, {1, 2}, {2, 3}, {3, 62}, {62, 99}},
  };
  const WarpTransform t{3.7, -2.2, 0.07};
  for (const CpuLevel& level : kCpuLevels) {
    if (!runnable(level)) continue;
    ScopedCpuLevel forced(level);
    for (const Layout& layout : kLayouts) {
      const Yuv16Format f = format_of(layout, 10);
      Yuv16Picture src(95, 63, 5, f, 3);
      src.fill_random(1);
      Yuv16Picture want(95, 63, 2, f, 10);
      warp_yuv16_scalar(src.view(), want.planes(), f, t, 0.85, RowSpan{0, 63});
      for (size_t i = 0; i < splits.size(); ++i) {
        SCOPED_TRACE(std::string(level.name) + " " + layout.name + " split " + std::to_string(i));
        Yuv16Picture got(95, 63, 3, f, 20);
        // The picture starts with other contents than the reference, so a row that no band writes
        // shows up as a difference.
        for (RowSpan band : splits[i]) warp_yuv16(src.view(), got.planes(), f, t, 0.85, band);
        ASSERT_EQ(got.diff(want), "");
        ASSERT_EQ(got.damage(), "");
      }
    }
  }
}

// The views of a frame's planes: line sizes in bytes, chroma sized as
// FFmpeg sizes it for odd luma sizes too.
TEST(Warp16, ViewsOfAFramesPlanes) {
  // Only pointers, strides and sizes are compared. The buffers are shorter than the views claim,
  // 100 luma samples against 5 rows of 32, so nothing may be read through the views.
  std::vector<uint16_t> y(100), u(40), v(40);
  uint8_t* data[3] = {reinterpret_cast<uint8_t*>(y.data()), reinterpret_cast<uint8_t*>(u.data()),
                      reinterpret_cast<uint8_t*>(v.data())};
  // Line sizes count bytes and strides count 16-bit samples, so 64, 32 and 48 become 32, 16 and
  // 24.
  const int linesize[3] = {64, 32, 48};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const Yuv16 p = yuv16(data, linesize, 7, 5, format_of(layout, 10));
    EXPECT_EQ(p.y.data, y.data());
    EXPECT_EQ(p.y.stride, 32);
    EXPECT_EQ(p.u.stride, 16);
    EXPECT_EQ(p.v.stride, 24);
    EXPECT_EQ(p.v.data, v.data());
    // Odd sizes round up: 7 columns give 4 and 5 rows give 3, where a plain halving would lose the
    // last column and row.
    EXPECT_EQ(p.u.width, layout.log2_w ? 4 : 7);
    EXPECT_EQ(p.u.height, layout.log2_h ? 3 : 5);
    EXPECT_EQ(p.y.width, 7);
    EXPECT_EQ(p.y.height, 5);
  }
}

}  // namespace
