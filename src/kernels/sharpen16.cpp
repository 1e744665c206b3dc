// The 16-bit sharpen's scalar reference, its kernel table and the entry
// point that calls through it.
#include "kernels/sharpen16.h"

#include <algorithm>
#include <cstddef>

#include "kernels/sharpen.h"
#include "kernels/tables.h"
#include "kernels/warp16.h"
#include "kernels/x86/sharpen16_x86.h"

// Sharpens planes of uint16_t samples with the 8-bit delta, limiting results to the depth's
// largest sample. unsharp_y16 turns away empty planes and passes the rest to the kernel that the
// CPU's features select from a compile-time table. Source and output stay separate throughout,
// because each row needs its unsharpened neighbours.
void unsharp_y16_scalar(const ConstPlane16& in, const Plane16& out_plane, int depth, RowSpan rows) {
  // Copies, so that the sample stores cannot alias the views.
  const ConstPlane16 plane = in;
  const Plane16 out = out_plane;
  const int width = plane.width;
  const int height = plane.height;
  const int max = sample_max(depth);
  for (int y = std::max(rows.first, 0); y < std::min(rows.end, height); ++y) {
    // Strides count samples here, not bytes, as they advance uint16_t pointers; the first and last
    // rows stand in for their missing neighbours.
    const uint16_t* around[3] = {
        plane.data + static_cast<ptrdiff_t>(std::max(y - 1, 0)) * plane.stride,
        plane.data + static_cast<ptrdiff_t>(y) * plane.stride,
        plane.data + static_cast<ptrdiff_t>(std::min(y + 1, height - 1)) * plane.stride};
    uint16_t* o = out.data + static_cast<ptrdiff_t>(y) * out.stride;
    for (int x = 0; x < width; ++x) {
      const int cols[3] = {std::max(x - 1, 0), x, std::min(x + 1, width - 1)};
      int sum = 0;
      for (const uint16_t* r : around)
        for (int col : cols) sum += r[col];
      const int c = around[1][x];
      const int laplace = 9 * c - sum;
      // At depth 10, c = 1000 among neighbours of 900 gives laplace 800 and delta 53; 1053 is then
      // clamped to 1023.
      o[x] = static_cast<uint16_t>(std::clamp(c + sharpen_delta(laplace), 0, max));
    }
  }
}

void unsharp_y16(const ConstPlane16& plane, const Plane16& out, int depth, RowSpan rows) {
  // The kernels require at least one row and column; an empty plane leaves out unwritten.
  if (plane.width <= 0 || plane.height <= 0) return;
  sharpen16_kernels().unsharp(plane, out, depth, rows);
}

namespace {

constexpr auto kTables = kernel_tables(Sharpen16Kernels{unsharp_y16_scalar});

}  // namespace

const Sharpen16Kernels& sharpen16_kernels() { return kTables[cpu_features()]; }

const Sharpen16Kernels& sharpen16_kernels_for(unsigned features) {
  return kTables[features % kCpuFeatureSets];
}
