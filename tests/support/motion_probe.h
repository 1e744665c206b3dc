// Frame-to-frame motion measured without the estimator under test: phase
// correlation of a grid of regions at full resolution, each region's
// displacement refined below a pixel from the slope of the cross-power
// spectrum's phase, and a least-squares fit of one shift and one rotation
// about the frame centre to the regions' displacements. Tests and the
// quality measurement use it to judge what the estimator and the renderer
// did; it shares no code with either.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The motion of the content from a frame to the one before it, in the
// estimator's convention: the content at p in the current frame sat at
// c + R(angle)(p - c) + (dx, dy) in the previous one, c the frame centre
// (width / 2, height / 2) and R(a) = [[cos a, -sin a], [sin a, cos a]] with
// y down. A camera that moves right by d shows dx = +d.
struct ProbeStep {
  double dx = 0, dy = 0;  // pixels, at the frame centre
  double angle = 0;       // radians
  int regions = 0;        // regions that agreed with the fit; 0 when none could be measured
};

class MotionProbe {
 public:
  // Regions of a power-of-two side near a fifth of the shorter side (at
  // most 256), on a 4 x 3 grid symmetric about the centre, with room for
  // shifts of up to a twentieth of each side. Frames smaller than 64 x 64
  // cannot be probed (every step then has regions 0).
  MotionProbe(int width, int height);
  ~MotionProbe();
  MotionProbe(const MotionProbe&) = delete;
  MotionProbe& operator=(const MotionProbe&) = delete;

  // Both frames packed 8-bit luma of the probe's size, rows `stride` apart.
  // Safe to call from several threads at once.
  ProbeStep measure(const uint8_t* previous, const uint8_t* current, int stride) const;

 private:
  struct Fft;
  int width_, height_, n_ = 0;
  std::vector<int> x0_, y0_;  // top-left corners of the regions
  std::unique_ptr<Fft> fft_;
};
