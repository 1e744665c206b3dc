// The stabilize pass's two pixel kernels on one 1920 x 1080 frame with a
// typical transform, through the dispatching entry points at each CPU level
// (argument: 0 scalar, 1 SSE2/SSE4.1, 2 AVX2). Levels the machine lacks are
// skipped. Compare the medians of one run for the speed-up of each level.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "render/warp.h"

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

bool set_level(benchmark::State& state) {
  static const unsigned kMasks[] = {0u, kCpuSse2 | kCpuSse41, kCpuSse2 | kCpuSse41 | kCpuAvx2};
  const unsigned mask = kMasks[state.range(0)];
  set_cpu_mask(~0u);
  if ((cpu_features() & mask) != mask) {
    state.SkipWithError("level not available on this CPU");
    return false;
  }
  set_cpu_mask(mask);
  return true;
}

void BM_WarpYuv420(benchmark::State& state) {
  if (!set_level(state)) return;
  const Frame& src = source();
  Frame dst;
  for (auto _ : state) {
    warp_yuv420(src.y.data(), kWidth, kHeight, kYStride, src.u.data(), kCStride, 7.3, -4.1, 0.01,
                0.93, src.v.data(), kCStride, dst.y.data(), dst.u.data(), dst.v.data(), kWidth,
                kHeight, kYStride, kCStride, kCStride);
    benchmark::DoNotOptimize(dst.y.data());
    benchmark::ClobberMemory();
  }
  set_cpu_mask(~0u);
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_WarpYuv420)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// With the pass's reusable work buffer, as the render loop calls it.
void BM_UnsharpY(benchmark::State& state) {
  if (!set_level(state)) return;
  Frame frame = source();
  std::vector<uint8_t> work(static_cast<size_t>(kWidth) * kHeight);
  for (auto _ : state) {
    unsharp_y(frame.y.data(), kWidth, kHeight, kYStride, work.data());
    benchmark::DoNotOptimize(frame.y.data());
    benchmark::ClobberMemory();
  }
  set_cpu_mask(~0u);
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_UnsharpY)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
