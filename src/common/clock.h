// The monotonic clock that both passes time themselves with.
#pragma once

#include <cstdint>
#include <ctime>

inline timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Whole milliseconds from start to now, computed in doubles and truncated.
inline int64_t elapsed_ms_since(const timespec& start) {
  timespec end = monotonic_now();
  double a =
      static_cast<double>(start.tv_sec) * 1000.0 + static_cast<double>(start.tv_nsec) / 1000000.0;
  double b =
      static_cast<double>(end.tv_sec) * 1000.0 + static_cast<double>(end.tv_nsec) / 1000000.0;
  return static_cast<int64_t>(b - a);
}
