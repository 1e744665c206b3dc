#include "analysis/scores.h"

#include <algorithm>

namespace {

constexpr double kTranslationWeight = 0.6;
constexpr double kRotationWeight = 0.4;
constexpr double kTranslationRefShare = 0.0625;  // of the shorter side, per frame
constexpr double kRotationRef = 0.02;            // radians per frame
constexpr double kOpticalAbove = 0.4;

}  // namespace

double shakiness_of(double translation_sum, double rotation_sum, int pairs, int width, int height) {
  const double mean_translation = translation_sum / pairs;
  const double mean_rotation = rotation_sum / pairs;
  const double shakiness =
      kTranslationWeight * mean_translation / (std::min(width, height) * kTranslationRefShare) +
      kRotationWeight * mean_rotation / kRotationRef;
  return std::min(shakiness, 1.0);
}

double max_shift_px_of(double largest_peak, int width, int working_width) {
  return (static_cast<double>(width) / working_width) * largest_peak;
}

const char* suggested_mode(double shakiness) {
  // NaN compares false.
  return shakiness > kOpticalAbove ? "optical" : "smooth";
}

int suggested_strength(double shakiness) {
  const double scaled = 10.0 * shakiness + 0.5;
  // Limiting before the conversion keeps NaN and huge values defined.
  if (!(scaled >= 2.0)) return 2;
  if (scaled >= 10.0) return 10;
  return static_cast<int>(scaled);
}
