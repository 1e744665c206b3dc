// Warping each frame of a shaky clip by its transform must leave a clip
// whose camera follows the smoothed path: the proof that the transforms,
// the path conventions and the warp's mapping agree in every sign.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/motion.h"
#include "io/transforms_file.h"
#include "kernels/warp.h"
#include "render/camera_path.h"
#include "support/kernel_buffers.h"
#include "support/scene.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 24;
constexpr int kStrength = 3;
constexpr int kPad = 24;  // row padding: every plane has a stride above its width

struct Frame {
  int y_stride = kWidth + kPad;
  int c_stride = kWidth / 2 + kPad;
  std::vector<uint8_t> y, u, v;
  Frame()
      : y(static_cast<size_t>(y_stride) * kHeight, 0),
        u(static_cast<size_t>(c_stride) * (kHeight / 2), 128),
        v(static_cast<size_t>(c_stride) * (kHeight / 2), 128) {}
  // The luma as a packed picture, the estimator's input.
  std::vector<uint8_t> packed_luma() const {
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight);
    for (int r = 0; r < kHeight; ++r)
      std::copy_n(&y[static_cast<size_t>(r) * y_stride], kWidth,
                  &out[static_cast<size_t>(r) * kWidth]);
    return out;
  }
};

Frame render(const CameraPose& pose) {
  Frame f;
  render_scene_yuv420(ScenePose{pose.x, pose.y, pose.angle}, kWidth, kHeight, f.y.data(),
                      f.y_stride, f.u.data(), f.c_stride, f.v.data(), f.c_stride);
  return f;
}

Frame warp(const Frame& src, const WarpTransform& t, double zoom = 1.0) {
  Frame out;
  const uint8_t* const from[3] = {src.y.data(), src.u.data(), src.v.data()};
  uint8_t* const to[3] = {out.y.data(), out.u.data(), out.v.data()};
  const int strides[3] = {src.y_stride, src.c_stride, src.c_stride};
  warp_yuv420(const_yuv420(from, strides, kWidth, kHeight), yuv420(to, strides, kWidth, kHeight), t,
              zoom);
  return out;
}

// Mean absolute luma difference inside a margin that no shift of the test
// paths uncovers.
double centre_difference(const Frame& a, const Frame& b) {
  constexpr int kMargin = 32;
  double sum = 0;
  int count = 0;
  for (int r = kMargin; r < kHeight - kMargin; ++r)
    for (int c = kMargin; c < kWidth - kMargin; ++c) {
      const size_t i = static_cast<size_t>(r) * a.y_stride + c;
      sum += std::abs(a.y[i] - b.y[i]);
      ++count;
    }
  return sum / count;
}

MotionEstimate motion(const Frame& previous, const Frame& current) {
  std::vector<uint8_t> p = previous.packed_luma();
  std::vector<uint8_t> c = current.packed_luma();
  boxblur3(p.data(), kWidth, kHeight);
  boxblur3(c.data(), kWidth, kHeight);
  return detect_frame_motion(p.data(), c.data(), kWidth, kHeight);
}

struct PathCase {
  const char* name;
  std::function<CameraPose(int)> camera;  // absolute pose of frame k
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPaths[] = {
    {"Translation",
     [](int k) {
       return CameraPose{5 * std::sin(1.7 * k) + 0.8 * k, 4 * std::cos(2.3 * k), 0};
     }},
    {"Rotation",
     [](int k) {
       return CameraPose{0, 0, 0.03 * std::sin(1.9 * k)};
     }},
    {"Combined",
     [](int k) {
       return CameraPose{4 * std::sin(2.1 * k) + 0.5 * k, 3 * std::cos(1.3 * k) - 0.4 * k,
                         0.025 * std::sin(1.1 * k) + 0.002 * k};
     }},
};

// A steady roll of up to half a radian: the translation has to be turned
// into the rolled frame. Only the true path serves here, since a path added
// up from frame-to-frame steps drifts from it at such angles.
const PathCase kRollingPath[] = {
    {"ShakeWhileRolling",
     [](int k) {
       return CameraPose{6 * std::sin(1.9 * k), 5 * std::cos(2.7 * k),
                         0.02 * k + 0.01 * std::sin(1.3 * k)};
     }},
};

class SignProof : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    // The path starts at the first frame's pose, as the analysis writes it.
    const CameraPose origin = GetParam().camera(0);
    for (int k = 0; k < kFrames; ++k) {
      const CameraPose p = GetParam().camera(k);
      truth_.push_back(CameraPose{p.x - origin.x, p.y - origin.y, p.angle - origin.angle});
      frames_.push_back(render(truth_.back()));
    }
  }
  std::vector<CameraPose> truth_;
  std::vector<Frame> frames_;
};

TEST_P(SignProof, WarpedFramesShowTheSmoothedPose) {
  const std::vector<CameraPose> smoothed = smooth_path(truth_, kStrength);
  const std::vector<WarpTransform> warps = warp_transforms(truth_, smoothed);
  double worst_warped = 0, mean_raw = 0;
  for (int k = 0; k < kFrames; ++k) {
    const Frame direct = render(smoothed[k]);
    const double warped = centre_difference(warp(frames_[k], warps[k]), direct);
    worst_warped = std::max(worst_warped, warped);
    mean_raw += centre_difference(frames_[k], direct) / kFrames;
    EXPECT_LT(warped, 2.0) << "frame " << k;
  }
  // The unwarped frames are far from the smoothed view, so the check has teeth.
  EXPECT_GT(mean_raw, 4 * worst_warped);
}

// At a deep crop the warped frame is the smoothed view magnified: the same
// as the direct view magnified by the same zoom, with no share of the
// correction left over (a correction scaled with the zoom would leave
// (1 - zoom) of it, here 0.3 of several pixels).
TEST_P(SignProof, DeepCropsShowTheSmoothedPoseMagnified) {
  constexpr double kZoom = 0.7;
  const std::vector<CameraPose> smoothed = smooth_path(truth_, kStrength);
  const std::vector<WarpTransform> warps = warp_transforms(truth_, smoothed);
  double worst_warped = 0, mean_raw = 0;
  for (int k = 0; k < kFrames; ++k) {
    const Frame direct = warp(render(smoothed[k]), WarpTransform{0, 0, 0}, kZoom);
    const double warped = centre_difference(warp(frames_[k], warps[k], kZoom), direct);
    worst_warped = std::max(worst_warped, warped);
    mean_raw +=
        centre_difference(warp(frames_[k], WarpTransform{0, 0, 0}, kZoom), direct) / kFrames;
    EXPECT_LT(warped, 2.0) << "frame " << k;
  }
  EXPECT_GT(mean_raw, 4 * worst_warped);
}

class MeasuredSignProof : public SignProof {};

TEST_P(MeasuredSignProof, SmoothedStepsAreFollowed) {
  // Raw path as the analysis builds it: the estimator's steps added up.
  std::vector<CameraPose> raw(1, CameraPose{0, 0, 0});
  for (int k = 1; k < kFrames; ++k) {
    const MotionEstimate m = motion(frames_[k - 1], frames_[k]);
    const CameraPose& last = raw.back();
    raw.push_back(CameraPose{last.x + m.dx, last.y + m.dy, last.angle + m.rotation});
  }
  const std::vector<CameraPose> smoothed = smooth_path(raw, kStrength);
  const std::vector<WarpTransform> warps = warp_transforms(raw, smoothed);
  // Angles are compared as the shift they cause at the frame's side.
  constexpr double kLever = kWidth / 2;
  double shift_error = 0, shift_jitter = 0, turn_error = 0, turn_jitter = 0;
  Frame previous = warp(frames_[0], warps[0]);
  for (int k = 1; k < kFrames; ++k) {
    Frame current = warp(frames_[k], warps[k]);
    const MotionEstimate m = motion(previous, current);
    const CameraPose want{smoothed[k].x - smoothed[k - 1].x, smoothed[k].y - smoothed[k - 1].y,
                          smoothed[k].angle - smoothed[k - 1].angle};
    SCOPED_TRACE(::testing::Message() << "frames " << k - 1 << " to " << k);
    EXPECT_NEAR(m.dx, want.x, 0.5);
    EXPECT_NEAR(m.dy, want.y, 0.5);
    EXPECT_NEAR(m.rotation * kLever, want.angle * kLever, 0.5);
    shift_error += std::hypot(m.dx - want.x, m.dy - want.y);
    shift_jitter += std::hypot(raw[k].x - raw[k - 1].x - want.x, raw[k].y - raw[k - 1].y - want.y);
    turn_error += std::fabs(m.rotation - want.angle) * kLever;
    turn_jitter += std::fabs(raw[k].angle - raw[k - 1].angle - want.angle) * kLever;
    previous = std::move(current);
  }
  // On average the steps match within a quarter pixel; the raw frames jump by
  // several pixels per step, so a wrong sign could not pass.
  EXPECT_LT(shift_error / (kFrames - 1), 0.25);
  EXPECT_LT(turn_error / (kFrames - 1), 0.25);
  EXPECT_GT(shift_jitter + turn_jitter, 3.0 * (kFrames - 1));
}

std::string case_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Paths, SignProof, ::testing::ValuesIn(kPaths), case_name);
INSTANTIATE_TEST_SUITE_P(Rolling, SignProof, ::testing::ValuesIn(kRollingPath), case_name);
INSTANTIATE_TEST_SUITE_P(Paths, MeasuredSignProof, ::testing::ValuesIn(kPaths), case_name);

}  // namespace
