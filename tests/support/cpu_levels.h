// The kernel levels that tests and benchmarks walk, scalar first. Each level
// lets the kernel tables use the features of its mask; a level this machine
// (or build) cannot run is skipped.
#pragma once

#include <iterator>

#include "common/cpu.h"

struct CpuLevel {
  const char* name;
  unsigned mask;
};

inline constexpr CpuLevel kCpuLevels[] = {
    {"scalar", 0u},
    {"sse2", kCpuSse2},
    {"sse4.1", kCpuSse2 | kCpuSse41},
    {"avx2", kCpuSse2 | kCpuSse41 | kCpuAvx2},
    {"avx512", kCpuSse2 | kCpuSse41 | kCpuAvx2 | kCpuAvx512},
};
inline constexpr int kCpuLevelCount = static_cast<int>(std::size(kCpuLevels));

inline bool runnable(const CpuLevel& level) {
  return (cpu_detected_features() & level.mask) == level.mask;
}

// Forces a level for its lifetime; afterwards the kernels may use every
// detected feature again.
class ScopedCpuLevel {
 public:
  explicit ScopedCpuLevel(const CpuLevel& level) { set_cpu_mask(level.mask); }
  ~ScopedCpuLevel() { set_cpu_mask(~0u); }
  ScopedCpuLevel(const ScopedCpuLevel&) = delete;
  ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;
};
