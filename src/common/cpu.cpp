#include "common/cpu.h"

#include <atomic>

namespace {

unsigned detect() {
#if defined(MORVANE_NO_SIMD) || !defined(__x86_64__)
  return 0;
#else
  __builtin_cpu_init();
  unsigned f = 0;
  if (__builtin_cpu_supports("sse2")) f |= kCpuSse2;
  if (__builtin_cpu_supports("sse4.1")) f |= kCpuSse41;
  if (__builtin_cpu_supports("avx2")) f |= kCpuAvx2;
  return f;
#endif
}

const unsigned g_detected = detect();
std::atomic<unsigned> g_mask{~0u};

}  // namespace

unsigned cpu_features() { return g_detected & g_mask.load(std::memory_order_relaxed); }

void set_cpu_mask(unsigned mask) { g_mask.store(mask, std::memory_order_relaxed); }
