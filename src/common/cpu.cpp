/*
 * Probes the processor once at load and answers each query with that result limited by an
 * adjustable mask, so a mask can hide features but never add one the processor lacks.
 */
#include "common/cpu.h"

#include <atomic>

namespace {

unsigned detect() {
#if MORVANE_X86_SIMD
  __builtin_cpu_init();
  unsigned f = 0;
  if (__builtin_cpu_supports("sse2")) f |= kCpuSse2;
  if (__builtin_cpu_supports("sse4.1")) f |= kCpuSse41;
  if (__builtin_cpu_supports("avx2")) f |= kCpuAvx2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    f |= kCpuAvx512;
  return f;
#else
  return 0;
#endif
}

const unsigned g_detected = detect();
std::atomic<unsigned> g_mask{~0u};

// With all four bits set the value is 15, which must stay below the 16 sets.
static_assert((kCpuSse2 | kCpuSse41 | kCpuAvx2 | kCpuAvx512) < kCpuFeatureSets);

}  // namespace

unsigned cpu_detected_features() { return g_detected; }

unsigned cpu_features() { return g_detected & g_mask.load(std::memory_order_relaxed); }

void set_cpu_mask(unsigned mask) { g_mask.store(mask, std::memory_order_relaxed); }
