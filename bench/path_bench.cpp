// Planning the camera path: the optimal path against the moving average on
// hand-held paths of 1k, 10k and 100k poses (100k is about 55 minutes at 30
// frames per second; 18k is a 10-minute clip), with the time per pose and the planner's peak heap
// use, both of which should stay flat as the path grows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "render/camera_path.h"
#include "render/path_planner.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Heap bytes in use and their peak, counted only while a plan is measured.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_in_use{0}, g_peak{0};

void count(long long bytes) {
  const long long now = g_in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Slow pans that start and stop, with hand-held shake on every axis.
std::vector<CameraPose> hand_held_path(int n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> shake(0.0, 1.0);
  std::vector<CameraPose> path(n);
  double speed = 0;
  for (int k = 1; k < n; ++k) {
    if (k % 240 == 0) speed = (k / 240) % 2 ? 4.0 * shake(rng) : 0.0;
    path[k] = {path[k - 1].x + speed + 3.0 * shake(rng), path[k - 1].y + 2.0 * shake(rng),
               path[k - 1].angle + 0.001 * shake(rng)};
  }
  return path;
}

// Poses per second (items_per_second) and the peak heap in MB.
void report(benchmark::State& state, int n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["peak_MB"] = static_cast<double>(g_peak.load()) / (1 << 20);
}

// Plans a hand-held path of state.range(0) poses at strength 5, counting
// the heap only while the planner runs.
void plan_path(benchmark::State& state, PathKind kind) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<CameraPose> raw = hand_held_path(n);
  for (auto _ : state) {
    g_in_use = 0;
    g_peak = 0;
    g_counting = true;
    CameraPlan plan = plan_camera_path(raw.data(), n, 5, kind, kWidth, kHeight);
    g_counting = false;
    benchmark::DoNotOptimize(plan.path.data());
    if (plan.kind != kind) state.SkipWithError("the planner fell back to the average");
  }
  report(state, n);
}

void BM_PlanOptimal(benchmark::State& state) { plan_path(state, PATH_OPTIMAL); }
BENCHMARK(BM_PlanOptimal)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(18000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_AveragePath(benchmark::State& state) { plan_path(state, PATH_AVERAGE); }
BENCHMARK(BM_AveragePath)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// Counting allocator for the peak: the size rides in front of each block.
// Not inlined: GCC 12 at -O3 would see free() of a pointer it knows came from
// new and warn about a mismatch that the size header makes right.
[[gnu::noinline]] void* operator new(size_t size) {
  void* block = std::malloc(size + 16);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  if (g_counting.load(std::memory_order_relaxed)) count(static_cast<long long>(size));
  return static_cast<char*>(block) + 16;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - 16;
  if (g_counting.load(std::memory_order_relaxed))
    count(-static_cast<long long>(*static_cast<size_t*>(block)));
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
