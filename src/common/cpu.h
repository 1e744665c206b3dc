// Which faster kernel variants this CPU can run. The kernel tables hold one
// set of functions per feature combination and pick by cpu_features() on
// each call (one relaxed load), so a test can force a level with
// set_cpu_mask.
#pragma once

// Whether this build has the SSE and AVX variants at all; without them every
// table holds the scalar references only.
#if defined(__x86_64__) && !defined(MORVANE_NO_SIMD)
#define MORVANE_X86_SIMD 1
#else
#define MORVANE_X86_SIMD 0
#endif

enum CpuFeature : unsigned {
  kCpuSse2 = 1u << 0,
  kCpuSse41 = 1u << 1,
  kCpuAvx2 = 1u << 2,
  // AVX-512 with its byte, doubleword-quadword and 128/256-bit forms.
  kCpuAvx512 = 1u << 3,
};

// Every combination of the features above is smaller than this.
constexpr unsigned kCpuFeatureSets = 1u << 4;

// Features detected at load (none in a build without SIMD).
unsigned cpu_detected_features();

// The detected features limited by the mask: what the kernels may use now.
unsigned cpu_features();

// Limits the features that kernels may use; ~0u restores all detected ones.
void set_cpu_mask(unsigned mask);
