// The tables of one kernel family: one per CPU feature set, all filled at
// compile time from the family's scalar references, each entry upgraded to
// the fastest variant the set's levels allow (the wiring of x86/*_x86.h).
#pragma once

#include <array>

#include "common/cpu.h"

template <typename Kernels>
constexpr std::array<Kernels, kCpuFeatureSets> kernel_tables(Kernels references) {
  std::array<Kernels, kCpuFeatureSets> tables{};
  for (unsigned features = 0; features < kCpuFeatureSets; ++features)
    tables[features] = with_x86(references, features);
  return tables;
}
