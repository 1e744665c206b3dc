// The 16-bit pixel kernels on one 1920 x 1080 10-bit frame with the 8-bit
// benchmarks' transform, at each CPU level (see kernel_levels.h), beside
// BM_WarpYuv420 and BM_UnsharpY: 4:2:0 and 4:4:4 for the warp, whose chroma
// work grows fourfold between them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "kernels/sharpen16.h"
#include "kernels/warp16.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Row padding as a decoder's frames have it, in samples.
constexpr int kPad = 32;

struct Frame16 {
  Yuv16Format format;
  int cw, ch;
  std::vector<uint16_t> y, u, v;
  explicit Frame16(const Yuv16Format& f)
      : format(f),
        cw(chroma_extent(kWidth, f.log2_chroma_w)),
        ch(chroma_extent(kHeight, f.log2_chroma_h)),
        y(static_cast<size_t>(kWidth + kPad) * kHeight),
        u(static_cast<size_t>(cw + kPad) * ch),
        v(static_cast<size_t>(cw + kPad) * ch) {
    std::mt19937 rng(42);
    for (auto* plane : {&y, &u, &v})
      for (auto& s : *plane) s = static_cast<uint16_t>(rng() % (sample_max(f.depth) + 1));
  }
  Yuv16 planes() {
    return {{y.data(), kWidth + kPad, kWidth, kHeight},
            {u.data(), cw + kPad, cw, ch},
            {v.data(), cw + kPad, cw, ch}};
  }
};

void warp_bench(benchmark::State& state, const Yuv16Format& format) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  Frame16 src(format), dst(format);
  const ConstYuv16 in = src.planes();
  const Yuv16 out = dst.planes();
  for (auto _ : state) {
    warp_yuv16(in, out, format, WarpTransform{7.3, -4.1, 0.01}, 0.93, RowSpan{0, kHeight});
    benchmark::DoNotOptimize(dst.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_WarpYuv420p10(benchmark::State& state) { warp_bench(state, kYuv420p10); }
BENCHMARK(BM_WarpYuv420p10)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMillisecond);

void BM_WarpYuv444p10(benchmark::State& state) { warp_bench(state, kYuv444p10); }
BENCHMARK(BM_WarpYuv444p10)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMillisecond);

// Into a second plane, as the frame renderer sharpens its work plane.
void BM_UnsharpY16(benchmark::State& state) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  Frame16 src(kYuv420p10), dst(kYuv420p10);
  const Yuv16 in = src.planes();
  const Yuv16 out = dst.planes();
  for (auto _ : state) {
    unsharp_y16(in.y, out.y, 10, RowSpan{0, kHeight});
    benchmark::DoNotOptimize(dst.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_UnsharpY16)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMillisecond);

}  // namespace
