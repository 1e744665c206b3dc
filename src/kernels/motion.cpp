// The motion kernels' scalar references, their kernel table, and the blur's
// entry point. The tests hold the faster variants to the references'
// results.
#include "kernels/motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/tables.h"
#include "kernels/x86/motion_x86.h"

namespace {

// Sums the absolute differences of two Size x Size blocks. Both are stepped by the same stride, so
// they must lie in planes with equal row spacing.
template <int Size>
uint64_t sad_of(const uint8_t* a, const uint8_t* b, int stride) {
  uint64_t sum = 0;
  for (int r = 0; r < Size; ++r) {
    const uint8_t* ra = a + static_cast<ptrdiff_t>(r) * stride;
    const uint8_t* rb = b + static_cast<ptrdiff_t>(r) * stride;
    for (int c = 0; c < Size; ++c) sum += static_cast<uint64_t>(std::abs(ra[c] - rb[c]));
  }
  return sum;
}

// Row by row, each of the block's samples read once for the four.
template <int Size>
void sad4_of(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  // The sums stay in locals until the end: the samples are read through byte pointers, which may
  // alias out, so adding into out directly would force a store at each step.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int r = 0; r < Size; ++r) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(r) * stride;
    const uint8_t* rb = b + row;
    const uint8_t *r0 = a[0] + row, *r1 = a[1] + row, *r2 = a[2] + row, *r3 = a[3] + row;
    for (int c = 0; c < Size; ++c) {
      const int v = rb[c];
      s0 += static_cast<uint64_t>(std::abs(r0[c] - v));
      s1 += static_cast<uint64_t>(std::abs(r1[c] - v));
      s2 += static_cast<uint64_t>(std::abs(r2[c] - v));
      s3 += static_cast<uint64_t>(std::abs(r3[c] - v));
    }
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

}  // namespace

uint64_t block_sad_scalar(const uint8_t* a, const uint8_t* b, int stride) {
  return sad_of<kBlockSize>(a, b, stride);
}
// Gives the same four sums as four block_sad_scalar calls, one for each candidate in a against the
// single block b.
void block_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  sad4_of<kBlockSize>(a, b, stride, out);
}
uint64_t half_sad_scalar(const uint8_t* a, const uint8_t* b, int stride) {
  return sad_of<kHalfBlock>(a, b, stride);
}
void half_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  sad4_of<kHalfBlock>(a, b, stride, out);
}
uint64_t quarter_sad_scalar(const uint8_t* a, const uint8_t* b, int stride) {
  return sad_of<kQuarterBlock>(a, b, stride);
}
void quarter_sad4_scalar(const uint8_t* const a[4], const uint8_t* b, int stride, uint64_t out[4]) {
  sad4_of<kQuarterBlock>(a, b, stride, out);
}

// The size of dst drives the loops, so src must hold at least twice its width and height; a
// further odd column or row of src is not read. Adding 2 before the shift rounds to nearest,
// halves up: 10, 10, 11, 11 sum to 42, and 44 >> 2 gives 11.
void halve_scalar(const ConstPlane& src, const Plane& dst) {
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* top = src.data + static_cast<ptrdiff_t>(2 * y) * src.stride;
    const uint8_t* bottom = top + src.stride;
    uint8_t* out = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    for (int x = 0; x < dst.width; ++x)
      out[x] = static_cast<uint8_t>(
          (top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1] + 2) >> 2);
  }
}

// Sums the products of horizontal and vertical neighbour differences, then makes a second pass for
// the absolute deviation, which needs the finished mean.
void block_texture_scalar(const uint8_t* block, int stride, BlockTexture* out) {
  int64_t sxx = 0, syy = 0, sxy = 0, sum = 0;
  for (int r = 0; r < kBlockSize; ++r) {
    const uint8_t* row = block + static_cast<ptrdiff_t>(r) * stride;
    const uint8_t* below = row + stride;
    for (int c = 0; c < kBlockSize; ++c) {
      // Differences that would reach past the block's last column or row count as zero, so no
      // sample outside the block is read.
      const int gx = c + 1 < kBlockSize ? row[c + 1] - row[c] : 0;
      const int gy = r + 1 < kBlockSize ? below[c] - row[c] : 0;
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
      sum += row[c];
    }
  }
  // Adding half the sample count rounds the mean to nearest: an average of 2.5 becomes 3.
  const int mean =
      static_cast<int>((sum + kBlockSize * kBlockSize / 2) / (kBlockSize * kBlockSize));
  int64_t deviation = 0;
  for (int r = 0; r < kBlockSize; ++r) {
    const uint8_t* row = block + static_cast<ptrdiff_t>(r) * stride;
    for (int c = 0; c < kBlockSize; ++c) deviation += std::abs(row[c] - mean);
  }
  *out = BlockTexture{sxx, syy, sxy, deviation};
}

// Rows outside the picture are left out (first and last rows sum six
// samples), columns outside repeat the edge; every sum is divided by nine.
void boxblur3_scalar(const ConstPlane& src_plane, const Plane& dst_plane) {
  // Copies, so that the byte stores cannot alias the views.
  const ConstPlane src = src_plane;
  const Plane dst = dst_plane;
  const int width = src.width;
  const int height = src.height;
  for (int y = 0; y < height; ++y) {
    const uint8_t* rows[3];
    int nrows = 0;
    // The clamped range yields two rows at the top or bottom edge, and one row when the picture is
    // a single row high.
    for (int r = std::max(0, y - 1); r <= std::min(height - 1, y + 1); ++r)
      rows[nrows++] = src.data + static_cast<ptrdiff_t>(r) * src.stride;
    uint8_t* out = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    for (int x = 0; x < width; ++x) {
      const int c0 = std::max(0, x - 1);
      const int c1 = std::min(width - 1, x + 1);
      int sum = 0;
      // In a flat picture of 90, an inner row sums to 810 and gives 90, while the first row sums
      // to 540 and gives 60.
      for (int r = 0; r < nrows; ++r) sum += rows[r][c0] + rows[r][x] + rows[r][c1];
      out[x] = static_cast<uint8_t>(sum / kBlurDivisor);
    }
  }
}

// Blurs a tightly packed plane in place. work needs width * height bytes and must not overlap
// plane, because the blur still reads source samples around those already written. Null pointers
// or empty sizes leave everything untouched.
void boxblur3(uint8_t* plane, int width, int height, uint8_t* work) {
  if (!plane || !work || width < 1 || height < 1) return;
  motion_kernels().boxblur3(ConstPlane{plane, width, width, height},
                            Plane{work, width, width, height});
  std::memcpy(plane, work, static_cast<size_t>(width) * static_cast<size_t>(height));
}

namespace {

// The initializers are positional, and the block, half and quarter functions share signatures, so
// a swapped pair would still compile.
constexpr auto kTables = kernel_tables(MotionKernels{
    block_sad_scalar, block_sad4_scalar, half_sad_scalar, half_sad4_scalar, quarter_sad_scalar,
    quarter_sad4_scalar, boxblur3_scalar, halve_scalar, block_texture_scalar});

}  // namespace

const MotionKernels& motion_kernels() { return kTables[cpu_features()]; }

// The remainder keeps any features value inside the table.
const MotionKernels& motion_kernels_for(unsigned features) {
  return kTables[features % kCpuFeatureSets];
}
