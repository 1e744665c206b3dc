#include "analysis/motion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "analysis/motion_consensus.h"
#include "kernels/motion.h"

namespace {

// ---------------------------------------------------------------- reach

// The near search covers +-16 working pixels at half size, where fine
// texture cannot alias the way a coarse grid of full-size offsets does.
constexpr int kNearReach = 8;  // half-size pixels
// The far search, at quarter size, covers a quarter of the shorter side
// (64 working pixels, 270 at 1080p): a whip pan's step between two frames.
constexpr int kFarShare = 16;  // quarter-size pixels per 256 working pixels
constexpr int kMostFarReach = 64;
constexpr int kMostSide = 2 * kMostFarReach + 1;  // the tallest window
// The two levels below each winner are searched this far around twice its
// offset, which covers every offset that rounds to it.
constexpr int kRefineReach = 1;
// Another match counts as a rival from this far (in the level's pixels):
// nearer ones are the same valley of differences.
constexpr int kRivalDistance = 2;
constexpr double kHalfPixel = 0.5;
// Larger than any block difference (1024 x 255).
constexpr uint64_t kNoMatch = 0x3FFFFFFFFull;

// ---------------------------------------------------------------- which blocks count

// The smaller eigenvalue of a block's structure tensor per sample, in
// squared sample steps: below it the block is flat or a single edge, whose
// best match is a matter of noise or slides along the edge.
constexpr double kMinTexture = 2.0;
// A block's best difference must stay below this share of the best rival's.
constexpr double kUniqueShare = 0.75;
// And below this share of its own contrast: a block that differs from its
// best match almost as much as from a flat block found nothing.
constexpr double kMatchShare = 0.4;

// With fewer than this share of the textured blocks matched nearby, the
// far search runs too; and when the motion found nearby reaches this close
// to the near window's edge (working pixels).
constexpr double kNearEnough = 0.6;
constexpr double kNearEdge = 2.0;

// ---------------------------------------------------------------- brightness

// Pictures whose brightness differs by more than this (mean, or spread as a
// share) are compared with the earlier one's levels mapped onto the later
// one's: a fade or an exposure change is no motion.
constexpr double kBrightnessStep = 1.5;
constexpr double kSpreadStep = 0.04;
constexpr double kLeastSpread = 1.0;

// ---------------------------------------------------------------- the search

using Block = MotionScratch::Block;

// The offsets a block may take on one level: each axis on its own, as far
// as the displaced block stays inside the picture in that axis.
struct Window {
  int lo_x, hi_x, lo_y, hi_y;
};

// A level's pictures, as far as a block may be displaced in them: the
// picture and its apron.
struct Bounds {
  int width, height, apron, size;
};

Window window_around(int cx, int cy, int reach, const Bounds& b, int bx, int by) {
  return {
      std::max(cx - reach, -bx - b.apron), std::min(cx + reach, b.width - b.size - bx + b.apron),
      std::max(cy - reach, -by - b.apron), std::min(cy + reach, b.height - b.size - by + b.apron)};
}

// One level's block and the picture it is looked for in.
struct LevelSearch {
  const uint8_t* previous;
  const uint8_t* block;
  int stride, bx, by;
  BlockSadFn sad;
  BlockSad4Fn sad4;

  const uint8_t* at(int ox, int oy) const {
    return previous + static_cast<ptrdiff_t>(by + oy) * stride + bx + ox;
  }
  uint64_t difference(int ox, int oy) const { return sad(at(ox, oy), block, stride); }
  // Offsets (first + i, oy), i < count: four at a time through the kernel
  // that loads the block once for them, the rest one by one.
  void row(int first, int count, int oy, uint64_t* out) const {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
      const uint8_t* const four[4] = {at(first + i, oy), at(first + i + 1, oy),
                                      at(first + i + 2, oy), at(first + i + 3, oy)};
      sad4(four, block, stride, out + i);
    }
    for (; i < count; ++i) out[i] = difference(first + i, oy);
  }
};

// Candidates of one row are compared this many at a time.
constexpr int kMostInRow = 32;

// Among equal differences the offset nearest zero wins, so a flat or
// periodic block never drifts to a corner of its window.
struct Best {
  uint64_t sad = kNoMatch;
  int ox = 0, oy = 0;
  void offer(uint64_t d, int x, int y) {
    if (d < sad || (d == sad && x * x + y * y < ox * ox + oy * oy)) {
      sad = d;
      ox = x;
      oy = y;
    }
  }
};

// The whole window's differences: the best offset, and the best rival at
// least kRivalDistance from it.
struct Surface {
  Best best;
  uint64_t rival = kNoMatch;
};

// The least of count values; four running minima keep the comparisons
// independent of each other.
int32_t least_of(const int32_t* values, int count) {
  int32_t m[4] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  int i = 0;
  for (; i + 4 <= count; i += 4)
    for (int k = 0; k < 4; ++k) m[k] = std::min(m[k], values[i + k]);
  for (; i < count; ++i) m[0] = std::min(m[0], values[i]);
  return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

// The differences are kept as 32-bit values (at most 1024 x 255) with the
// least of each row, so that finding the best and its rival takes little
// more than one look at each.
Surface search_window(const LevelSearch& s, const Window& w, std::vector<int32_t>& values) {
  Surface out;
  const int nx = w.hi_x - w.lo_x + 1, ny = w.hi_y - w.lo_y + 1;
  if (nx < 1 || ny < 1 || ny > kMostSide) return out;
  values.resize(static_cast<size_t>(nx) * static_cast<size_t>(ny));
  uint64_t row[kMostInRow];
  int32_t least = INT32_MAX;
  int32_t row_min[kMostSide];
  for (int j = 0; j < ny; ++j) {
    int32_t* line = values.data() + static_cast<ptrdiff_t>(j) * nx;
    int32_t line_least = INT32_MAX;
    for (int first = 0; first < nx; first += kMostInRow) {
      const int count = std::min(kMostInRow, nx - first);
      s.row(w.lo_x + first, count, w.lo_y + j, row);
      for (int i = 0; i < count; ++i) {
        line[first + i] = static_cast<int32_t>(row[i]);
        line_least = std::min(line_least, line[first + i]);
      }
    }
    row_min[j] = line_least;
    least = std::min(least, line_least);
  }
  // Only the offsets that reach the least difference compete on distance.
  for (int j = 0; j < ny; ++j) {
    if (row_min[j] != least) continue;
    const int32_t* line = values.data() + static_cast<ptrdiff_t>(j) * nx;
    for (int i = 0; i < nx; ++i)
      if (line[i] == least) out.best.offer(static_cast<uint64_t>(least), w.lo_x + i, w.lo_y + j);
  }
  // The rival: the least difference outside the best offset's 3 x 3.
  const int bi = out.best.ox - w.lo_x, bj = out.best.oy - w.lo_y;
  const int near = kRivalDistance - 1;
  int32_t rival = INT32_MAX;
  for (int j = 0; j < ny; ++j) {
    if (std::abs(j - bj) > near) {
      rival = std::min(rival, row_min[j]);
      continue;
    }
    const int32_t* line = values.data() + static_cast<ptrdiff_t>(j) * nx;
    const int left = std::max(0, bi - near), right = std::min(nx, bi + near + 1);
    rival = std::min(rival, std::min(least_of(line, left), least_of(line + right, nx - right)));
  }
  if (rival != INT32_MAX) out.rival = static_cast<uint64_t>(rival);
  return out;
}

// The best offset within kRefineReach of (cx, cy).
Best refine(const LevelSearch& s, int cx, int cy, const Bounds& bounds) {
  const Window w = window_around(cx, cy, kRefineReach, bounds, s.bx, s.by);
  Best best;
  for (int y = w.lo_y; y <= w.hi_y; ++y)
    for (int x = w.lo_x; x <= w.hi_x; ++x) best.offer(s.difference(x, y), x, y);
  return best;
}

// The refinement along one axis; none where a neighbour lies outside the
// picture, since a one-sided fit has nothing to balance it.
double refinement(uint64_t before, uint64_t at, uint64_t after) {
  if (before == kNoMatch || after == kNoMatch) return 0.0;
  return subpixel_offset(before, at, after);
}

// A full-size result: the best whole offset near (cx, cy), its difference,
// and its position below a pixel.
struct FullMatch {
  Best best;
  double x = 0, y = 0;
  bool bounded = false;  // the apron's edge cut the search short at the best offset
  bool edge = false;     // the best offset or a neighbour compares with the apron
};

// The part of a block's difference at offset (ox, oy) that one of its
// rows (`along_row`) or columns, number `line`, makes.
uint64_t line_difference(const LevelSearch& s, int ox, int oy, bool along_row, int line) {
  const uint8_t* p = s.at(ox, oy);
  const ptrdiff_t step = along_row ? 1 : s.stride;
  const ptrdiff_t start = along_row ? static_cast<ptrdiff_t>(line) * s.stride : line;
  uint64_t sum = 0;
  for (int i = 0; i < kBlockSize; ++i) {
    const ptrdiff_t k = start + i * step;
    sum += static_cast<uint64_t>(std::abs(int{p[k]} - int{s.block[k]}));
  }
  return sum;
}

// The refinement along one axis of a block whose neighbouring offset on a
// side compares its outer line (row or column) with the apron: that copy of
// the picture's own edge matches better than what lies beyond it would, and
// so draws the refinement towards that side. The three differences are
// then taken without that line, which each of them compares inside the
// picture. `outer` is -1 or +1 for the side, 0 when neither side reaches
// the apron.
double edge_refinement(const LevelSearch& s, int ox, int oy, bool along_y, int outer,
                       uint64_t before, uint64_t at, uint64_t after) {
  if (outer == 0 || before == kNoMatch || after == kNoMatch) return refinement(before, at, after);
  const int line = outer < 0 ? 0 : kBlockSize - 1;
  const int dx = along_y ? 0 : 1, dy = along_y ? 1 : 0;
  return refinement(before - line_difference(s, ox - dx, oy - dy, along_y, line),
                    at - line_difference(s, ox, oy, along_y, line),
                    after - line_difference(s, ox + dx, oy + dy, along_y, line));
}

// Which side of one axis a block's neighbouring offsets reach the apron on:
// -1 the start, +1 the end, 0 neither (or both, where nothing is left out).
int apron_side(int offset, int corner, int extent) {
  const bool start = offset - 1 < -corner, end = offset + 1 > extent - kBlockSize - corner;
  return start == end ? 0 : start ? -1 : 1;
}

FullMatch full_size_match(const LevelSearch& s, int cx, int cy, const Bounds& bounds) {
  FullMatch m;
  m.best = refine(s, cx, cy, bounds);
  const int ox = m.best.ox, oy = m.best.oy;
  const Window inside = window_around(ox, oy, 1, bounds, s.bx, s.by);
  auto around = [&](int x, int y) {
    if (x < inside.lo_x || x > inside.hi_x || y < inside.lo_y || y > inside.hi_y) return kNoMatch;
    return s.difference(x, y);
  };
  const uint64_t left = around(ox - 1, oy), right = around(ox + 1, oy);
  const uint64_t up = around(ox, oy - 1), down = around(ox, oy + 1);
  m.x = ox + edge_refinement(s, ox, oy, false, apron_side(ox, s.bx, bounds.width), left, m.best.sad,
                             right);
  m.y = oy +
        edge_refinement(s, ox, oy, true, apron_side(oy, s.by, bounds.height), up, m.best.sad, down);
  m.bounded = left == kNoMatch || right == kNoMatch || up == kNoMatch || down == kNoMatch;
  m.edge = ox < -s.bx || ox > bounds.width - kBlockSize - s.bx || oy < -s.by ||
           oy > bounds.height - kBlockSize - s.by;
  return m;
}

// What one search (near or far) made of a block.
struct Found {
  FullMatch full;
  bool unique = false;
};

struct PairLevels {
  const MotionFrame& previous;
  const MotionFrame& current;
  const MotionKernels& kernels;
  std::vector<int32_t>& surface;
};

LevelSearch level_search(const PairLevels& p, int level, int i, int j) {
  const BlockGrid& g = p.current.grid;
  const ConstPlane previous = p.previous.plane(level), current = p.current.plane(level);
  const int stride = current.stride;
  const int bx = (g.x0 + kBlockSize * i) >> level, by = (g.y0 + kBlockSize * j) >> level;
  const MotionKernels& k = p.kernels;
  const BlockSadFn sad[] = {k.block_sad, k.half_sad, k.quarter_sad};
  const BlockSad4Fn sad4[] = {k.block_sad4, k.half_sad4, k.quarter_sad4};
  return {previous.data,
          current.data + static_cast<ptrdiff_t>(by) * stride + bx,
          stride,
          bx,
          by,
          sad[level],
          sad4[level]};
}

Bounds bounds_of(const MotionFrame& f, int level) {
  return {f.width[level], f.height[level], MotionFrame::kApron[level], kBlockSize >> level};
}

// The levels below `level` refine its winner down to full size.
FullMatch descend(const PairLevels& p, int level, int i, int j, int ox, int oy) {
  for (int l = level - 1; l >= 1; --l) {
    const Best b = refine(level_search(p, l, i, j), 2 * ox, 2 * oy, bounds_of(p.current, l));
    ox = b.ox;
    oy = b.oy;
  }
  return full_size_match(level_search(p, 0, i, j), 2 * ox, 2 * oy, bounds_of(p.current, 0));
}

Found search_level(const PairLevels& p, int level, int reach, int i, int j) {
  const LevelSearch s = level_search(p, level, i, j);
  const Window w = window_around(0, 0, reach, bounds_of(p.current, level), s.bx, s.by);
  const Surface surface = search_window(s, w, p.surface);
  Found f;
  f.full = descend(p, level, i, j, surface.best.ox, surface.best.oy);
  f.unique =
      !f.full.bounded && static_cast<double>(surface.best.sad) < kUniqueShare * surface.rival;
  return f;
}

int far_reach(const MotionFrame& f) {
  return std::clamp(std::min(f.width[0], f.height[0]) * kFarShare / 256, 1, kMostFarReach);
}

void take(Block& b, const Found& f, const BlockTexture& t) {
  b.sad = f.full.best.sad;
  b.ox = f.full.best.ox;
  b.oy = f.full.best.oy;
  b.x = f.full.x;
  b.y = f.full.y;
  b.unique = f.unique;
  b.edge = f.full.edge;
  b.matched =
      static_cast<double>(f.full.best.sad) <= kMatchShare * static_cast<double>(t.deviation);
}

// ---------------------------------------------------------------- texture

double smaller_eigenvalue(const BlockTexture& t) {
  const double a = static_cast<double>(t.sxx), c = static_cast<double>(t.syy);
  const double b = static_cast<double>(t.sxy);
  const double half_difference = 0.5 * (a - c);
  return 0.5 * (a + c) - std::sqrt(half_difference * half_difference + b * b);
}

bool is_textured(const BlockTexture& t, double enlargement) {
  const double grow = std::max(1.0, enlargement);
  const double floor = kMinTexture / (grow * grow);
  return smaller_eigenvalue(t) >= floor * kBlockSize * kBlockSize;
}

// ---------------------------------------------------------------- brightness

bool brightness_differs(const MotionFrame& a, const MotionFrame& b) {
  return std::fabs(a.mean - b.mean) > kBrightnessStep ||
         std::fabs(a.spread - b.spread) > kSpreadStep * std::max(a.spread, kLeastSpread);
}

// `out` gets `in`'s levels with each sample value mapped so that their mean
// and spread become `target`'s.
void match_brightness(const MotionFrame& in, const MotionFrame& target, MotionFrame& out) {
  uint8_t lut[256];
  const double gain = target.spread / std::max(in.spread, kLeastSpread);
  for (int v = 0; v < 256; ++v) {
    const double mapped = (v - in.mean) * gain + target.mean;
    lut[v] = static_cast<uint8_t>(std::clamp(std::lround(mapped), 0L, 255L));
  }
  for (int l = 0; l < MotionFrame::kLevels; ++l) {
    out.width[l] = in.width[l];
    out.height[l] = in.height[l];
    out.stride[l] = in.stride[l];
    out.level[l].resize(in.level[l].size());
    for (size_t k = 0; k < in.level[l].size(); ++k) out.level[l][k] = lut[in.level[l][k]];
  }
}

// ---------------------------------------------------------------- the pair

void search_near(const PairLevels& p, std::vector<Block>& blocks, int nx) {
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (!blocks[k].textured) continue;
    const int i = static_cast<int>(k) % nx, j = static_cast<int>(k) / nx;
    take(blocks[k], search_level(p, 1, kNearReach, i, j), p.current.texture[k]);
  }
}

// The far search keeps a block's near result unless it finds a clearly
// better match: one nearly as good as the near one leaves the block
// ambiguous.
void search_far(const PairLevels& p, std::vector<Block>& blocks, int nx) {
  const int reach = far_reach(p.current);
  for (size_t k = 0; k < blocks.size(); ++k) {
    Block& b = blocks[k];
    if (!b.textured) continue;
    const int i = static_cast<int>(k) % nx, j = static_cast<int>(k) / nx;
    const Found f = search_level(p, 2, reach, i, j);
    const uint64_t near_sad = b.sad;
    if (f.full.best.sad >= near_sad) continue;
    const bool apart = std::max(std::abs(f.full.best.ox - b.ox), std::abs(f.full.best.oy - b.oy)) >=
                       2 * kRivalDistance;
    const bool unique_too = !apart || f.full.best.sad < kUniqueShare * near_sad;
    take(b, f, p.current.texture[k]);
    b.unique = b.unique && unique_too;
  }
}

bool near_window_edge(const MotionEstimate& e) {
  const double edge = 2.0 * kNearReach - kNearEdge;
  return std::fabs(e.dx) >= edge || std::fabs(e.dy) >= edge;
}

}  // namespace

BlockGrid block_grid(int width, int height) {
  BlockGrid g;
  auto axis = [](int side, int* count, int* first) {
    *count = side / kBlockSize;
    *first = ((side - *count * kBlockSize) / 2) & ~3;
  };
  axis(width, &g.nx, &g.x0);
  axis(height, &g.ny, &g.y0);
  return g;
}

Plane MotionFrame::plane(int l) {
  const int a = kApron[l];
  return {level[l].data() + static_cast<ptrdiff_t>(a) * stride[l] + a, stride[l], width[l],
          height[l]};
}

ConstPlane MotionFrame::plane(int l) const {
  const int a = kApron[l];
  return {level[l].data() + static_cast<ptrdiff_t>(a) * stride[l] + a, stride[l], width[l],
          height[l]};
}

Plane frame_picture(MotionFrame& f, int width, int height) {
  if (width < kBlockSize || height < kBlockSize) return {};
  try {
    for (int l = 0; l < MotionFrame::kLevels; ++l) {
      const int a = MotionFrame::kApron[l];
      f.width[l] = width >> l;
      f.height[l] = height >> l;
      f.stride[l] = f.width[l] + 2 * a;
      f.level[l].resize(static_cast<size_t>(f.stride[l]) *
                        static_cast<size_t>(f.height[l] + 2 * a));
    }
    f.grid = block_grid(width, height);
    f.texture.resize(static_cast<size_t>(f.grid.nx) * static_cast<size_t>(f.grid.ny));
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
  return f.plane(0);
}

namespace {

// Repeats a level's edge samples into its apron.
void fill_apron(MotionFrame& f, int l) {
  const int a = MotionFrame::kApron[l];
  const Plane p = f.plane(l);
  for (int y = 0; y < p.height; ++y) {
    uint8_t* row = p.data + static_cast<ptrdiff_t>(y) * p.stride;
    memset(row - a, row[0], a);
    memset(row + p.width, row[p.width - 1], a);
  }
  const size_t row_bytes = static_cast<size_t>(p.width + 2 * a);
  for (int y = 1; y <= a; ++y) {
    memcpy(p.data - static_cast<ptrdiff_t>(y) * p.stride - a, p.data - a, row_bytes);
    memcpy(p.data + static_cast<ptrdiff_t>(p.height - 1 + y) * p.stride - a,
           p.data + static_cast<ptrdiff_t>(p.height - 1) * p.stride - a, row_bytes);
  }
}

}  // namespace

void prepare_frame(MotionFrame& f) {
  const MotionKernels& k = motion_kernels();
  fill_apron(f, 0);
  for (int l = 1; l < MotionFrame::kLevels; ++l) {
    k.halve(f.plane(l - 1), f.plane(l));
    fill_apron(f, l);
  }
  const BlockGrid& g = f.grid;
  const ConstPlane full = f.plane(0);
  for (int j = 0; j < g.ny; ++j)
    for (int i = 0; i < g.nx; ++i)
      k.block_texture(full.data + static_cast<ptrdiff_t>(g.y0 + kBlockSize * j) * full.stride +
                          g.x0 + kBlockSize * i,
                      full.stride, &f.texture[static_cast<size_t>(j) * g.nx + i]);
  // The brightness, from the quarter-size level: a sixteenth of the work.
  const ConstPlane q = f.plane(MotionFrame::kLevels - 1);
  double sum = 0, squares = 0;
  for (int y = 0; y < q.height; ++y) {
    const uint8_t* row = q.data + static_cast<ptrdiff_t>(y) * q.stride;
    for (int x = 0; x < q.width; ++x) {
      sum += row[x];
      squares += static_cast<double>(row[x]) * row[x];
    }
  }
  const double n = std::max(1.0, static_cast<double>(q.width) * q.height);
  f.mean = sum / n;
  f.spread = std::sqrt(std::max(0.0, squares / n - f.mean * f.mean));
}

namespace {

void reset_blocks(const MotionFrame& current, std::vector<Block>& blocks) {
  const BlockGrid& g = current.grid;
  const int w = current.width[0], h = current.height[0];
  blocks.assign(static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny), Block{});
  for (size_t k = 0; k < blocks.size(); ++k) {
    Block& b = blocks[k];
    const int i = static_cast<int>(k) % g.nx, j = static_cast<int>(k) / g.nx;
    b.ex = (g.x0 + kBlockSize * i + kBlockSize / 2) - w / 2.0;
    b.ey = (g.y0 + kBlockSize * j + kBlockSize / 2) - h / 2.0;
    b.textured = is_textured(current.texture[k], current.enlargement);
  }
}

// The near search, then the far one where the near one fell short.
MotionEstimate measure(const MotionFrame& searched, const MotionFrame& current, MotionScratch& s) {
  const PairLevels p{searched, current, motion_kernels(), s.surface};
  const int nx = current.grid.nx;
  const double shorter = std::min(current.width[0], current.height[0]);
  reset_blocks(current, s.blocks);
  search_near(p, s.blocks, nx);
  MotionEstimate e = agree_on_motion(s.blocks, shorter, s.agreement);
  const BlockTally t = tally_of(s.blocks);
  const bool far_needed =
      t.textured > 0 && (t.matched < kNearEnough * t.textured ||
                         e.state != MotionState::kMeasured || near_window_edge(e));
  if (far_needed && far_reach(current) * 4 > 2 * kNearReach) {
    search_far(p, s.blocks, nx);
    e = agree_on_motion(s.blocks, shorter, s.agreement);
  }
  return e;
}

}  // namespace

MotionEstimate detect_frame_motion(const MotionFrame& previous, const MotionFrame& current,
                                   MotionScratch& s) {
  const int w = current.width[0], h = current.height[0];
  if (w < kBlockSize || h < kBlockSize || previous.width[0] != w || previous.height[0] != h)
    return MotionEstimate{};
  // Without room made beforehand this allocates, and a failure throws: an
  // estimate is never made up.
  MotionEstimate e = measure(previous, current, s);
  // Matching the brightness first costs precision (the mapped samples are
  // rounded) and misleads when new content alone moved the mean, so it is
  // the second try, for pairs the first could not measure.
  if (e.state != MotionState::kMeasured && brightness_differs(previous, current)) {
    match_brightness(previous, current, s.adjusted);
    const MotionEstimate matched = measure(s.adjusted, current, s);
    if (matched.state == MotionState::kMeasured) e = matched;
  }
  return e;
}

MotionEstimate detect_frame_motion(const uint8_t* previous, const uint8_t* current, int width,
                                   int height, MotionScratch& s) {
  if (!previous || !current || width < kBlockSize || height < kBlockSize) return MotionEstimate{};
  const Plane a = frame_picture(s.pair[0], width, height);
  const Plane b = frame_picture(s.pair[1], width, height);
  if (!a.data || !b.data) throw std::bad_alloc();
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(y) * width;
    memcpy(a.data + static_cast<ptrdiff_t>(y) * a.stride, previous + row, width);
    memcpy(b.data + static_cast<ptrdiff_t>(y) * b.stride, current + row, width);
  }
  prepare_frame(s.pair[0]);
  prepare_frame(s.pair[1]);
  return detect_frame_motion(s.pair[0], s.pair[1], s);
}

double subpixel_offset(uint64_t before, uint64_t at, uint64_t after) {
  const double b = static_cast<double>(before);
  const double a = static_cast<double>(at);
  const double c = static_cast<double>(after);
  const double slope = std::max(b, c) - a;
  if (!(slope > 0)) return 0.0;
  const double vertex = std::clamp((b - c) / (2.0 * slope), -kHalfPixel, kHalfPixel);
  // A difference is never negative: the V's bottom, at - slope * |vertex|,
  // may not lie below zero (an exact match stays where it is).
  const double reach = a / slope;
  return std::clamp(vertex, -reach, reach);
}

Status reserve_motion_scratch(MotionScratch& s, int width, int height) {
  if (width < kBlockSize || height < kBlockSize) return Status();
  const BlockGrid g = block_grid(width, height);
  const size_t n = static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny);
  const size_t side = static_cast<size_t>(
      2 * std::clamp(std::min(width, height) * kFarShare / 256, kNearReach, kMostFarReach) + 1);
  try {
    s.blocks.reserve(n);
    MotionScratch::Agreement& a = s.agreement;
    for (std::vector<int>* list : {&a.reliable, &a.agreeing, &a.inner, &a.others}) list->reserve(n);
    for (std::vector<double>* v :
         {&a.residuals, &a.points.x, &a.points.y, &a.points.ex, &a.points.ey})
      v->reserve(n);
    s.surface.reserve(side * side);
    if (!frame_picture(s.adjusted, width, height).data) return Status::out_of_memory();
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  } catch (const std::length_error&) {
    return Status::out_of_memory();
  }
  return Status();
}

// Insertion sort as the median is defined: each value moves left past every
// strictly greater one. NaNs never compare greater, so they stay where they
// are instead of derailing the sort. A failed copy gives 0.0.
double med_d(const double* values, int count) {
  if (!values || count < 1) return 0.0;
  std::vector<double> copy;
  try {
    copy.assign(values, values + count);
  } catch (const std::bad_alloc&) {
    return 0.0;
  }
  double* a = copy.data();
  for (int i = 1; i < count; ++i) {
    const double v = a[i];
    int j = i;
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
  const int m = count / 2;
  return (count % 2 != 0) ? a[m] : (a[m] + a[m - 1]) * 0.5;
}
