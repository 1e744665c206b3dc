// A plane of test samples with row padding and guard bytes on both sides,
// for kernels that must write the picture and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/plane.h"

// A plane with row padding and guard bytes on both sides, all of which must
// survive every kernel call.
class GuardedPlane {
 public:
  static constexpr int kGuard = 48;
  GuardedPlane(int width, int height, int stride, uint8_t pattern_seed = 0xA5)
      : width_(width),
        height_(height),
        stride_(stride),
        buf_(kGuard * 2 + static_cast<size_t>(stride) * height) {
    for (size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<uint8_t>(pattern_seed + i * 7);
    pattern_ = buf_;
  }
  uint8_t* data() { return buf_.data() + kGuard; }
  const uint8_t* data() const { return buf_.data() + kGuard; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  Plane plane() { return {data(), stride_, width_, height_}; }
  ConstPlane view() const { return {data(), stride_, width_, height_}; }
  uint8_t& at(int x, int y) { return data()[static_cast<size_t>(y) * stride_ + x]; }
  uint8_t at(int x, int y) const { return data()[static_cast<size_t>(y) * stride_ + x]; }

  void fill_random(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) at(x, y) = static_cast<uint8_t>(rng());
  }
  // The first byte outside the picture area that differ from the pattern.
  std::string damage() const {
    for (size_t i = 0; i < buf_.size(); ++i) {
      const long off = static_cast<long>(i) - kGuard;
      const bool picture =
          off >= 0 && off < static_cast<long>(stride_) * height_ && off % stride_ < width_;
      if (!picture && buf_[i] != pattern_[i])
        return "byte at offset " + std::to_string(off) + " outside the picture was written";
    }
    return "";
  }
  // First picture sample that differs, or "".
  std::string diff(const GuardedPlane& other) const {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        if (at(x, y) != other.at(x, y))
          return "(" + std::to_string(x) + ", " + std::to_string(y) +
                 "): " + std::to_string(at(x, y)) + " vs " + std::to_string(other.at(x, y));
    return "";
  }

 private:
  int width_, height_, stride_;
  std::vector<uint8_t> buf_, pattern_;
};
