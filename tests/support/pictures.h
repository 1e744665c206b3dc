// Small gray test pictures, packed (row stride equal to the width).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

using Picture = std::vector<uint8_t>;

inline Picture filled(int width, int height, uint8_t value) {
  // Widened first, so the product is not computed in int.
  return Picture(static_cast<size_t>(width) * height, value);
}

// The standard fixes the mt19937 sequence, so a seed gives the same picture on every platform.
inline Picture random_picture(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  Picture p(static_cast<size_t>(width) * height);
  for (auto& v : p) v = static_cast<uint8_t>(rng());
  return p;
}

// The top-left cell is black and `cell` must not be zero; with cell 8, (9, 3) sums to 1 + 0 and is
// white.
inline Picture checkerboard(int width, int height, int cell) {
  Picture p(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p[static_cast<size_t>(y) * width + x] = ((x / cell + y / cell) % 2) ? 255 : 0;
  return p;
}

// The ramp wraps at 256: (50, 30) sums to 300 and stores 44.
inline Picture gradient(int width, int height) {
  Picture p(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((3 * x + 5 * y) & 0xff);
  return p;
}
