// The stabilize pass's two pixel kernels on one 1920 x 1080 frame with a
// typical transform, through the entry points at each CPU level (see
// kernel_levels.h). Compare the medians of one run for the speed-up of each
// level.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "kernels/sharpen.h"
#include "kernels/warp.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Row padding as a decoder's frames have it.
constexpr int kYStride = kWidth + 64;
constexpr int kCStride = kWidth / 2 + 32;

struct Frame {
  std::vector<uint8_t> y, u, v;
  Frame()
      : y(static_cast<size_t>(kYStride) * kHeight),
        u(static_cast<size_t>(kCStride) * (kHeight / 2)),
        v(static_cast<size_t>(kCStride) * (kHeight / 2)) {}
};

const Frame& source() {
  static const Frame frame = [] {
    Frame f;
    std::mt19937 rng(42);
    for (auto* plane : {&f.y, &f.u, &f.v})
      for (auto& b : *plane) b = static_cast<uint8_t>(rng());
    return f;
  }();
  return frame;
}

void BM_WarpYuv420(benchmark::State& state) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  const Frame& src = source();
  Frame dst;
  const uint8_t* const from[3] = {src.y.data(), src.u.data(), src.v.data()};
  uint8_t* const to[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
  const int strides[3] = {kYStride, kCStride, kCStride};
  const ConstYuv420 in = const_yuv420(from, strides, kWidth, kHeight);
  const Yuv420 out = yuv420(to, strides, kWidth, kHeight);
  for (auto _ : state) {
    warp_yuv420(in, out, WarpTransform{7.3, -4.1, 0.01}, 0.93);
    benchmark::DoNotOptimize(dst.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_WarpYuv420)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMillisecond);

// With the pass's reusable work buffer, as the render loop calls it.
void BM_UnsharpY(benchmark::State& state) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  Frame frame = source();
  std::vector<uint8_t> work(static_cast<size_t>(kWidth) * kHeight);
  for (auto _ : state) {
    unsharp_y(Plane{frame.y.data(), kYStride, kWidth, kHeight}, work.data());
    benchmark::DoNotOptimize(frame.y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_UnsharpY)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMillisecond);

}  // namespace
