// The estimator and the blur on a working picture of a 16:9 video, once per
// kernel level (see kernel_levels.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/motion.h"
#include "kernel_levels.h"
#include "support/kernel_buffers.h"
#include "support/scene.h"

namespace {

constexpr int kW = 454, kH = 256;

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

void fill(MotionFrame& frame, const std::vector<uint8_t>& picture) {
  const Plane p = frame_picture(frame, kW, kH);
  for (int y = 0; y < kH; ++y)
    std::copy_n(&picture[static_cast<size_t>(y) * kW], kW,
                p.data + static_cast<ptrdiff_t>(y) * p.stride);
}

// One pair, both pictures prepared: what the pass spends per frame beside
// BM_PrepareFrame.
void BM_DetectFrameMotion(benchmark::State& state) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  const Pair& p = textured_pair();
  MotionFrame previous, current;
  fill(previous, p.previous);
  fill(current, p.current);
  prepare_frame(previous);
  prepare_frame(current);
  MotionScratch scratch;
  for (auto _ : state) {
    MotionEstimate e = detect_frame_motion(previous, current, scratch);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DetectFrameMotion)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMicrosecond);

// A picture's levels and block textures, once per frame in the pass.
void BM_PrepareFrame(benchmark::State& state) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  MotionFrame frame;
  fill(frame, textured_pair().current);
  for (auto _ : state) {
    prepare_frame(frame);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PrepareFrame)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMicrosecond);

void BM_Boxblur3(benchmark::State& state) {
  const CpuLevel* level = bench_level(state);
  if (!level) return;
  ScopedCpuLevel forced(*level);
  const Pair& p = textured_pair();
  std::vector<uint8_t> plane = p.current;
  std::vector<uint8_t> work(plane.size());
  for (auto _ : state) {
    boxblur3(plane.data(), kW, kH, work.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Boxblur3)->DenseRange(0, kCpuLevelCount - 1)->Unit(benchmark::kMicrosecond);

}  // namespace
