// A plane of test samples with row padding and guard bytes on both sides,
// for kernels that must write the picture and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/plane.h"

// The kernels' plane views of each sample type.
template <typename Sample>
struct PlaneViews;
template <>
struct PlaneViews<uint8_t> {
  using Mutable = Plane;
  using Const = ConstPlane;
};
template <>
struct PlaneViews<uint16_t> {
  using Mutable = Plane16;
  using Const = ConstPlane16;
};

// A plane with row padding and guard samples on both sides, all of which
// must survive every kernel call. `stride` counts samples.
template <typename Sample>
class GuardedPlaneOf {
 public:
  using Mutable = typename PlaneViews<Sample>::Mutable;
  using Const = typename PlaneViews<Sample>::Const;
  static constexpr int kGuard = 48;
  GuardedPlaneOf(int width, int height, int stride, Sample pattern_seed = 0xA5)
      : width_(width),
        height_(height),
        stride_(stride),
        buf_(kGuard * 2 + static_cast<size_t>(stride) * height) {
    for (size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<Sample>(pattern_seed + i * 7);
    pattern_ = buf_;
  }
  Sample* data() { return buf_.data() + kGuard; }
  const Sample* data() const { return buf_.data() + kGuard; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  Mutable plane() { return {data(), stride_, width_, height_}; }
  Const view() const { return {data(), stride_, width_, height_}; }
  Sample& at(int x, int y) { return data()[static_cast<size_t>(y) * stride_ + x]; }
  Sample at(int x, int y) const { return data()[static_cast<size_t>(y) * stride_ + x]; }

  // Samples 0 to max, uniformly.
  void fill_random(uint32_t seed, uint32_t max = std::numeric_limits<Sample>::max()) {
    std::mt19937 rng(seed);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) at(x, y) = static_cast<Sample>(rng() % (max + 1));
  }
  // The first sample outside the picture area that differ from the pattern.
  std::string damage() const {
    for (size_t i = 0; i < buf_.size(); ++i) {
      const long off = static_cast<long>(i) - kGuard;
      const bool picture =
          off >= 0 && off < static_cast<long>(stride_) * height_ && off % stride_ < width_;
      if (!picture && buf_[i] != pattern_[i])
        return "sample at offset " + std::to_string(off) + " outside the picture was written";
    }
    return "";
  }
  // First picture sample that differs, or "".
  std::string diff(const GuardedPlaneOf& other) const {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        if (at(x, y) != other.at(x, y))
          return "(" + std::to_string(x) + ", " + std::to_string(y) +
                 "): " + std::to_string(at(x, y)) + " vs " + std::to_string(other.at(x, y));
    return "";
  }

 private:
  int width_, height_, stride_;
  std::vector<Sample> buf_, pattern_;
};

using GuardedPlane = GuardedPlaneOf<uint8_t>;
using GuardedPlane16 = GuardedPlaneOf<uint16_t>;
