// Which faster kernel variants this CPU can run. Kernels ask on every call
// (one relaxed load), so a test can force a level with set_cpu_mask.
#pragma once

enum CpuFeature : unsigned {
  kCpuSse2 = 1u << 0,
  kCpuSse41 = 1u << 1,
  kCpuAvx2 = 1u << 2,
};

// Features detected at load, limited by the mask (all of them by default;
// none in a build without SIMD).
unsigned cpu_features();

// Limits the features that kernels may use; ~0u restores all detected ones.
void set_cpu_mask(unsigned mask);
