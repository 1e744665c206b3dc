#include "analysis/motion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "kernels/motion.h"

namespace {

constexpr int kMaxRadius = 16;
constexpr int kMinRadius = 4;
constexpr int kCoarseStep = 4;
constexpr int kFineReach = 2;
// Rounds of the rotation median after the first, each on offsets with the
// shift of the round before taken out; a third would change nothing
// measurable.
constexpr int kShiftOutRounds = 2;
constexpr double kHalfPixel = 0.5;
// Larger than any block difference (1024 x 255), so the first candidate wins.
constexpr uint64_t kNoMatch = 0x3FFFFFFFFull;

// Insertion sort as the median is defined: each value moves left past every
// strictly greater one. NaNs never compare greater, so they stay where they
// are instead of derailing the sort.
double median_of(const double* values, int count, std::vector<double>& copy) {
  copy.assign(values, values + count);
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

// The same value for numbers (the middle one or the mean of the middle two,
// however they are found), by selection instead of the quadratic insertion
// sort: the estimator takes nine medians of every block's values per
// picture, all of them finite.
double selected_median(const double* values, int count, std::vector<double>& copy) {
  copy.assign(values, values + count);
  const int m = count / 2;
  std::nth_element(copy.begin(), copy.begin() + m, copy.end());
  if (count % 2 != 0) return copy[m];
  const double below = *std::max_element(copy.begin(), copy.begin() + m);
  return (copy[m] + below) * 0.5;
}

// The block medians read a scratch sized beforehand, so they allocate
// nothing; a pass with no picture blocks has no median to take.
double block_median(const double* values, int count, std::vector<double>& copy) {
  return count < 1 ? 0.0 : selected_median(values, count, copy);
}

size_t block_count(int width, int height) {
  if (width < kBlockSize || height < kBlockSize) return 0;
  return static_cast<size_t>(width / kBlockSize) * static_cast<size_t>(height / kBlockSize);
}

// A block's best whole offset, its difference there, and the differences
// at the four neighbouring offsets (kNoMatch for a neighbour outside the
// block's offset range), for the refinement below a pixel.
struct BlockMatch {
  int ox = 0, oy = 0;
  uint64_t at = kNoMatch;
  uint64_t left = kNoMatch, right = kNoMatch, up = kNoMatch, down = kNoMatch;
};

// The offsets a block may take: each axis on its own, as far as the
// displaced block stays inside the picture in that axis.
struct OffsetRange {
  int lo_x, hi_x, lo_y, hi_y;
};

OffsetRange offset_range(int radius, int width, int height, int bx, int by) {
  return {std::max(-radius, -bx), std::min(radius, width - kBlockSize - bx), std::max(-radius, -by),
          std::min(radius, height - kBlockSize - by)};
}

constexpr int kFineSide = 2 * kFineReach + 1;

// The differences of one block against candidate offsets (first + step * i,
// oy), i < count, in that order: four at a time through the kernel that
// loads the block once for them, the rest one by one. At most kMostInRow.
constexpr int kMostInRow = 2 * kMaxRadius / kCoarseStep + 1;

struct Candidates {
  const uint8_t* previous;
  const uint8_t* block;
  int width, bx, by;
  const MotionKernels& kernels;

  const uint8_t* at(int ox, int oy) const {
    return previous + static_cast<ptrdiff_t>(by + oy) * width + bx + ox;
  }
  uint64_t difference(int ox, int oy) const { return kernels.block_sad(at(ox, oy), block, width); }
  void row(int first, int step, int count, int oy, uint64_t* out) const {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
      const uint8_t* const four[4] = {at(first + step * i, oy), at(first + step * (i + 1), oy),
                                      at(first + step * (i + 2), oy),
                                      at(first + step * (i + 3), oy)};
      kernels.block_sad4(four, block, width, out + i);
    }
    for (; i < count; ++i) out[i] = difference(first + step * i, oy);
  }
};

// Coarse grid then a +-2 refinement around its winner; strictly smaller
// values only, so among ties the earliest candidate in scan order stays.
// The fine search's differences are kept, so the neighbours of the winner
// cost a block difference only where they lie beyond the fine window.
BlockMatch search_block(const Candidates& c, const OffsetRange& range) {
  uint64_t best = kNoMatch;
  int best_x = 0, best_y = 0;
  uint64_t row[kMostInRow];
  const int coarse_count = (range.hi_x - range.lo_x) / kCoarseStep + 1;
  for (int oy = range.lo_y; oy <= range.hi_y; oy += kCoarseStep) {
    c.row(range.lo_x, kCoarseStep, coarse_count, oy, row);
    for (int i = 0; i < coarse_count; ++i) {
      if (row[i] < best) {
        best = row[i];
        best_x = range.lo_x + kCoarseStep * i;
        best_y = oy;
      }
    }
  }
  const int cx = best_x, cy = best_y;
  uint64_t fine[kFineSide][kFineSide];
  for (auto& line : fine)
    for (uint64_t& d : line) d = kNoMatch;
  const int fine_x0 = std::max(range.lo_x, cx - kFineReach);
  const int fine_count = std::min(range.hi_x, cx + kFineReach) - fine_x0 + 1;
  for (int oy = std::max(range.lo_y, cy - kFineReach); oy <= std::min(range.hi_y, cy + kFineReach);
       ++oy) {
    uint64_t* line = &fine[oy - cy + kFineReach][fine_x0 - cx + kFineReach];
    c.row(fine_x0, 1, fine_count, oy, line);
    for (int i = 0; i < fine_count; ++i) {
      if (line[i] < best) {
        best = line[i];
        best_x = fine_x0 + i;
        best_y = oy;
      }
    }
  }
  auto around = [&](int ox, int oy) {
    if (ox < range.lo_x || ox > range.hi_x || oy < range.lo_y || oy > range.hi_y) return kNoMatch;
    if (std::abs(ox - cx) <= kFineReach && std::abs(oy - cy) <= kFineReach)
      return fine[oy - cy + kFineReach][ox - cx + kFineReach];
    return c.difference(ox, oy);
  };
  BlockMatch m;
  m.ox = best_x;
  m.oy = best_y;
  m.at = best;
  m.left = around(best_x - 1, best_y);
  m.right = around(best_x + 1, best_y);
  m.up = around(best_x, best_y - 1);
  m.down = around(best_x, best_y + 1);
  return m;
}

// The refinement along one axis; none where a neighbour lies outside the
// block's offset range, since a one-sided fit has nothing to balance it.
double refinement(uint64_t before, uint64_t at, uint64_t after) {
  if (before == kNoMatch || after == kNoMatch) return 0.0;
  return subpixel_offset(before, at, after);
}

// The small-angle rotation that best explains offset (ox, oy) at a block
// centre (ex, ey) from the picture centre; 0 within a pixel of the centre.
double rotation_value(double ox, double oy, double ex, double ey) {
  const double r2 = ex * ex + ey * ey;
  return r2 > 1.0 ? (oy * ex - ox * ey) / r2 : 0.0;
}

}  // namespace

MotionEstimate detect_frame_motion(const uint8_t* previous, const uint8_t* current, int width,
                                   int height, MotionScratch& s) {
  MotionEstimate result;
  if (!previous || !current || width < kBlockSize || height < kBlockSize) return result;

  const int nx = width / kBlockSize;
  const int ny = height / kBlockSize;
  const size_t n = block_count(width, height);
  if (n > static_cast<size_t>(INT32_MAX)) return result;  // the medians count in int
  // Without room made beforehand this allocates, and a failure throws: an
  // estimate is never made up.
  for (std::vector<double>* v : {&s.ox, &s.oy, &s.rot, &s.ex, &s.ey, &s.cx, &s.cy}) v->resize(n);

  const int radius = std::max(kMinRadius, std::min(kMaxRadius, std::min(width, height) / 16 + 2));
  const MotionKernels& kernels = motion_kernels();
  const double half_w = width / 2.0;
  const double half_h = height / 2.0;
  long long longest_sq = 0;

  size_t k = 0;
  for (int j = 0; j < ny; ++j) {
    const int by = kBlockSize * j;
    for (int i = 0; i < nx; ++i, ++k) {
      const int bx = kBlockSize * i;
      const OffsetRange range = offset_range(radius, width, height, bx, by);
      const uint8_t* block = current + static_cast<ptrdiff_t>(by) * width + bx;
      const BlockMatch m = search_block({previous, block, width, bx, by, kernels}, range);

      const double ex = (bx + kBlockSize / 2) - half_w;
      const double ey = (by + kBlockSize / 2) - half_h;
      const double ox = m.ox + refinement(m.left, m.at, m.right);
      const double oy = m.oy + refinement(m.up, m.at, m.down);
      s.ox[k] = ox;
      s.oy[k] = oy;
      s.ex[k] = ex;
      s.ey[k] = ey;
      s.rot[k] = rotation_value(ox, oy, ex, ey);
      // The peak stays a whole-pixel length.
      longest_sq = std::max(
          longest_sq, static_cast<long long>(m.ox) * m.ox + static_cast<long long>(m.oy) * m.oy);
    }
  }

  const int count = static_cast<int>(n);
  double theta = block_median(s.rot.data(), count, s.sort);
  result.rotation = theta;
  result.peak_shift = std::sqrt(static_cast<double>(longest_sq));

  auto shift_medians = [&](double angle) {
    for (size_t b = 0; b < n; ++b) {
      s.cx[b] = s.ox[b] + angle * s.ey[b];
      s.cy[b] = s.oy[b] - angle * s.ex[b];
    }
    result.dx = block_median(s.cx.data(), count, s.sort);
    result.dy = block_median(s.cy.data(), count, s.sort);
  };
  shift_medians(theta);
  // A shift adds (dy ex - dx ey) / r^2 to each block's rotation value, which
  // spreads the values widely near the centre and leaves their median far
  // off. Each round takes the shift found so far out of the offsets first.
  for (int round = 0; round < kShiftOutRounds; ++round) {
    for (size_t b = 0; b < n; ++b)
      s.rot[b] = rotation_value(s.ox[b] - result.dx, s.oy[b] - result.dy, s.ex[b], s.ey[b]);
    theta = block_median(s.rot.data(), count, s.sort);
    shift_medians(theta);
  }
  result.rotation = theta;
  return result;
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

double med_d(const double* values, int count) {
  if (!values || count < 1) return 0.0;
  std::vector<double> copy;
  try {
    return median_of(values, count, copy);
  } catch (const std::bad_alloc&) {
    return 0.0;  // a median without memory for its copy
  }
}

Status reserve_motion_scratch(MotionScratch& scratch, int width, int height) {
  const size_t n = block_count(width, height);
  if (n > static_cast<size_t>(INT32_MAX)) return Status::out_of_memory();
  try {
    for (std::vector<double>* v : {&scratch.ox, &scratch.oy, &scratch.rot, &scratch.ex, &scratch.ey,
                                   &scratch.cx, &scratch.cy, &scratch.sort}) {
      v->reserve(n);
    }
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  } catch (const std::length_error&) {
    return Status::out_of_memory();
  }
  return Status();
}
