#include "analysis/scores.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTranslationWeight = 0.6;
constexpr double kRotationWeight = 0.4;
constexpr double kTranslationRefShare = 0.0625;  // of the shorter side, per frame
constexpr double kRotationRef = 0.02;            // radians per frame
constexpr double kOpticalAbove = 0.4;
// Half a second at 30 frames per second either side: a pan's speed changes
// more slowly than that, a hand's shake faster.
constexpr int kTrendReach = 7;
constexpr int kTrendLeast = 3;

struct Step {
  double x = 0, y = 0, angle = 0;
};

Step step_into(const std::vector<CameraPose>& path, size_t k) {
  return {path[k].x - path[k - 1].x, path[k].y - path[k - 1].y, path[k].angle - path[k - 1].angle};
}

}  // namespace

double shakiness_of(double translation_sum, double rotation_sum, int pairs, int width, int height) {
  const double mean_translation = translation_sum / pairs;
  const double mean_rotation = rotation_sum / pairs;
  const double shakiness =
      kTranslationWeight * mean_translation / (std::min(width, height) * kTranslationRefShare) +
      kRotationWeight * mean_rotation / kRotationRef;
  return std::min(shakiness, 1.0);
}

double shakiness_of(const std::vector<CameraPose>& path, int width, int height) {
  const size_t n = path.size();
  double translation = 0, rotation = 0;
  int measured = 0;
  for (size_t k = 1; k < n; ++k) {
    if (path[k].state != MotionState::kMeasured) continue;
    // The trend: the measured steps of the same shot around this one.
    Step mean;
    int count = 0;
    const size_t first = k > kTrendReach ? k - kTrendReach : 1;
    const size_t last = std::min(n - 1, k + kTrendReach);
    for (size_t j = first; j <= last; ++j) {
      const size_t lo = std::min(j, k), hi = std::max(j, k);
      bool same_shot = true;
      for (size_t c = lo + 1; c <= hi && same_shot; ++c)
        same_shot = path[c].state != MotionState::kCut;
      if (!same_shot || path[j].state != MotionState::kMeasured) continue;
      const Step s = step_into(path, j);
      mean.x += s.x;
      mean.y += s.y;
      mean.angle += s.angle;
      ++count;
    }
    // Too few steps tell no trend from shake: the step counts whole.
    if (count < kTrendLeast) mean = Step{}, count = 1;
    const Step s = step_into(path, k);
    translation += std::fabs(s.x - mean.x / count) + std::fabs(s.y - mean.y / count);
    rotation += std::fabs(s.angle - mean.angle / count);
    ++measured;
  }
  if (measured == 0) return 0.0;
  return shakiness_of(translation, rotation, measured, width, height);
}

PathMarks marks_of(const std::vector<CameraPose>& path) {
  PathMarks m;
  for (size_t k = 1; k < path.size(); ++k) {
    ++m.pairs;
    m.unmeasured += path[k].state == MotionState::kUnmeasured;
    m.cuts += path[k].state == MotionState::kCut;
  }
  return m;
}

double max_shift_px_of(double largest_peak, int width, int working_width) {
  return (static_cast<double>(width) / working_width) * largest_peak;
}

const char* suggested_mode(double shakiness) {
  // NaN compares false.
  return shakiness > kOpticalAbove ? "optical" : "smooth";
}

int suggested_strength(double shakiness, int pairs, int unmeasured) {
  if (pairs > 0 && unmeasured * 2 > pairs) return 0;
  const double scaled = 10.0 * shakiness + 0.5;
  // Limiting before the conversion keeps NaN and huge values defined.
  if (!(scaled >= 2.0)) return 2;
  if (scaled >= 10.0) return 10;
  return static_cast<int>(scaled);
}
