// The kernel benchmarks run once per CPU level: their argument indexes
// kCpuLevels (DenseRange(0, kCpuLevelCount - 1)) and the label names it.
#pragma once

#include <benchmark/benchmark.h>

#include "support/cpu_levels.h"

// The level of this run, or nullptr (and the run skipped) where the machine
// lacks it.
inline const CpuLevel* bench_level(benchmark::State& state) {
  const CpuLevel& level = kCpuLevels[state.range(0)];
  if (!runnable(level)) {
    state.SkipWithError("level not available on this CPU");
    return nullptr;
  }
  state.SetLabel(level.name);
  return &level;
}
