// The estimator and the blur on a working picture of a 16:9 video, once per
// kernel level (argument: 0 scalar, 1 SSE2, 2 AVX2). Levels the CPU lacks
// are skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "analysis/motion.h"
#include "common/cpu.h"
#include "support/scene.h"

namespace {

constexpr int kW = 454, kH = 256;
constexpr unsigned kLevelMasks[] = {0u, kCpuSse2, kCpuSse2 | kCpuSse41 | kCpuAvx2};
constexpr const char* kLevelNames[] = {"scalar", "sse2", "avx2"};

struct Pair {
  std::vector<uint8_t> previous, current;
};

// Two consecutive working pictures of a shaky camera, blurred as the
// analysis pass hands them over.
const Pair& textured_pair() {
  static const Pair pair = [] {
    Pair p{std::vector<uint8_t>(kW * kH), std::vector<uint8_t>(kW * kH)};
    render_scene_gray({}, kW, kH, p.previous.data(), kW);
    render_scene_gray({3.4, -2.2, 0.006}, kW, kH, p.current.data(), kW);
    boxblur3(p.previous.data(), kW, kH);
    boxblur3(p.current.data(), kW, kH);
    return p;
  }();
  return pair;
}

// Forces one level; false (and the benchmark skipped) when the CPU lacks it.
bool force_level(benchmark::State& state) {
  const auto level = static_cast<size_t>(state.range(0));
  set_cpu_mask(~0u);
  if ((cpu_features() & kLevelMasks[level]) != kLevelMasks[level]) {
    state.SkipWithError("level not available on this CPU");
    return false;
  }
  set_cpu_mask(kLevelMasks[level]);
  state.SetLabel(kLevelNames[level]);
  return true;
}

void BM_DetectFrameMotion(benchmark::State& state) {
  if (!force_level(state)) return;
  const Pair& p = textured_pair();
  MotionScratch scratch;
  for (auto _ : state) {
    MotionEstimate e = detect_frame_motion(p.previous.data(), p.current.data(), kW, kH, scratch);
    benchmark::DoNotOptimize(e);
  }
  set_cpu_mask(~0u);
}
BENCHMARK(BM_DetectFrameMotion)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Boxblur3(benchmark::State& state) {
  if (!force_level(state)) return;
  const Pair& p = textured_pair();
  std::vector<uint8_t> plane = p.current;
  std::vector<uint8_t> work(plane.size());
  for (auto _ : state) {
    boxblur3(plane.data(), kW, kH, work.data());
    benchmark::ClobberMemory();
  }
  set_cpu_mask(~0u);
}
BENCHMARK(BM_Boxblur3)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
