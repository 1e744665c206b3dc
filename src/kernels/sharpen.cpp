// The sharpen's scalar reference, its kernel table, and the entry point that
// calls through it. The tests hold the faster variants to the reference's
// bytes.
#include "kernels/sharpen.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kernels/tables.h"
#include "kernels/x86/sharpen_x86.h"

// Adds to each luma sample a share of its difference from its 3x3 mean. Both unsharp_y overloads
// skip empty planes, then call the kernel that the CPU's features select from a compile-time
// table. A kernel reads source rows next to the one it writes, so the in-place overload renders
// into the work buffer and copies back afterwards.
void unsharp_y_scalar(const ConstPlane& in, const Plane& out_plane, RowSpan rows) {
  // Copies, so that the byte stores cannot alias the views.
  const ConstPlane plane = in;
  const Plane out = out_plane;
  const int width = plane.width;
  const int height = plane.height;
  for (int y = std::max(rows.first, 0); y < std::min(rows.end, height); ++y) {
    // Neighbour rows come from the whole source, even outside the span, so separately rendered
    // bands join without a seam.
    const uint8_t* around[3] = {
        plane.data + static_cast<ptrdiff_t>(std::max(y - 1, 0)) * plane.stride,
        plane.data + static_cast<ptrdiff_t>(y) * plane.stride,
        plane.data + static_cast<ptrdiff_t>(std::min(y + 1, height - 1)) * plane.stride};
    uint8_t* o = out.data + static_cast<ptrdiff_t>(y) * out.stride;
    for (int x = 0; x < width; ++x) {
      const int cols[3] = {std::max(x - 1, 0), x, std::min(x + 1, width - 1)};
      int sum = 0;
      for (const uint8_t* r : around)
        for (int col : cols) sum += r[col];
      const int c = around[1][x];
      // With c = 100 and eight neighbours of 110, sum is 980 and laplace -80; the delta truncates
      // -4.83 to -4, giving 96.
      const int laplace = 9 * c - sum;
      o[x] = static_cast<uint8_t>(std::clamp(c + sharpen_delta(laplace), 0, 255));
    }
  }
}

void unsharp_y(const Plane& plane, uint8_t* work) {
  if (plane.width <= 0 || plane.height <= 0 || !work) return;
  const Plane packed{work, plane.width, plane.width, plane.height};
  sharpen_kernels().unsharp(plane, packed, RowSpan{0, plane.height});
  // Row by row, since work is packed at width bytes while the plane's stride may be wider; bytes
  // past the width stay untouched.
  for (int y = 0; y < plane.height; ++y)
    memcpy(plane.data + static_cast<ptrdiff_t>(y) * plane.stride,
           work + static_cast<ptrdiff_t>(y) * plane.width, static_cast<size_t>(plane.width));
}

void unsharp_y(const ConstPlane& plane, const Plane& out, RowSpan rows) {
  if (plane.width <= 0 || plane.height <= 0) return;
  sharpen_kernels().unsharp(plane, out, rows);
}

namespace {

constexpr auto kTables = kernel_tables(SharpenKernels{unsharp_y_scalar});

}  // namespace

const SharpenKernels& sharpen_kernels() { return kTables[cpu_features()]; }

const SharpenKernels& sharpen_kernels_for(unsigned features) {
  // The remainder keeps any value of features inside the table.
  return kTables[features % kCpuFeatureSets];
}
