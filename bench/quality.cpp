// The picture-quality measurement: how much shake the two passes leave in a
// video and how much detail they keep, on clips of a known hand-held camera
// path, judged by a motion measurement of its own (support/motion_probe.h:
// phase correlation at full resolution) and not by the estimator under test.
//
// Each clip is the test scene under a hand-held path: an intended slow
// motion (pan, tilt and roll, each a sinusoid below 0.1 Hz) plus shake (in
// x, y and angle, each a sum of six sinusoids between 1.5 and 6 Hz of equal
// speed amplitude), 30 frames per second, encoded as lossless H.264 (lossy
// encoding displaces the content by up to a tenth of a pixel). It is
// analysed and stabilised through the public calls as a host does, at each
// strength and with each smoother ("average", "optimal"), once along the
// path the analysis measured ("estimated") and once along the true camera
// path written as a transforms file ("true"). Every output is decoded and
// probed.
//
// Pan clips (--pans, 1080p): the same shake on a steady pan of so many
// pixels per frame to the right (0: a still camera), measured over the whole
// clip, ends included: a smoother that slows a pan down near the ends shows
// there.
//
// Definitions, for the steps k = 1 .. n - 1 from frame k - 1 to frame k:
// - step: the probe's motion of frame k's content back to frame k - 1 at the
//   frame centre, a shift in pixels and an angle (the estimator's
//   convention). An output's shift is multiplied by the zoom, which turns
//   output pixels into source pixels.
// - intended step: the same motion from the intended path (poses t, a):
//   angle a_k - a_(k-1), shift R(-a_(k-1)) (t_k - t_(k-1)).
// - jitter: sqrt(mean |step shift - intended shift|^2) over the steps
//   k = 17 .. n - 17, whose smoothing windows are whole at every strength
//   (k = 1 .. n - 1 for the pan clips); rotation jitter: the same of the
//   angles.
// - jitter left: the output's jitter over the input's, and the same for the
//   rotation. Along the true path this is what the moving average itself
//   leaves of the shake (the floor of the smoothing); along the estimated
//   path the estimate's errors come on top.
// - above 0.5 Hz: jitter left and rotation jitter left of the residual
//   (output step less intended step) less its slow part (a triangular mean
//   over 39 steps): the shake that is left, without the slow departure from
//   the intended motion that a path leaves which holds still or pans
//   steadily where the camera meant to drift (the shake lies at 1.5 to 6 Hz,
//   the intended motion below 0.1 Hz).
// - first: the distance between the output's first step shift and that of
//   the true path smoothed as the job smooths, over the input's jitter: how
//   far the first output frame jumps off the smoothed path.
// - track: RMS distance in pixels between the output's step shifts and those
//   of the true path smoothed as the job smooths: the estimator's and the
//   renderer's error without the smoothing's.
// - plan: the share of the planned path's poses that stand still, pan and
//   ease (the optimal smoother; the average always eases).
// - detail: mean squared gradient (forward differences in x and y) over the
//   central half of the frame in both directions, over the frames 17 .. n - 17;
//   an output's divided by zoom^2 (magnifying by 1 / zoom scales every
//   gradient by zoom), then by the input's. "out" is the decoded output,
//   "render" the library's warp and sharpen of the decoded input frames
//   (every fourth), before any encoder.
//
// usage: morvane_quality [--sizes 360,1080] [--seeds 1,2,3] [--strengths 2,5,10]
//                        [--frames 180] [--paths estimated,true] [--no-sharpen]
//                        [--smoothers average,optimal] [--pans 0,5,10,40]
//                        [--pan-seeds 1] [--threads N] [--keep DIR]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/av_owners.h"
#include "io/transforms_file.h"
#include "kernels/sharpen.h"
#include "kernels/warp.h"
#include "morvane.h"
#include "render/camera_path.h"
#include "render/framing.h"
#include "render/path_planner.h"
#include "support/clip_writer.h"
#include "support/motion_probe.h"
#include "support/temp_dir.h"

namespace {

constexpr int kFps = 30;
constexpr int kClipCrf = 0;  // lossless
// The largest half window (strength 10) plus one: steps from here on, up to
// as far from the end, see whole smoothing windows at every strength.
constexpr int kEdgeSteps = 17;
constexpr int kRenderEvery = 4;

// ---------------------------------------------------------------- the path

struct Wave {
  double amplitude, frequency, phase;  // pixels or radians, Hz, radians
  double at(double t) const { return amplitude * std::sin(2 * M_PI * frequency * t + phase); }
};

struct HandHeld {
  Wave intent[3];
  double pan = 0;              // pixels per frame to the right, on top of the intent
  std::vector<Wave> shake[3];  // x, y, angle

  ScenePose intended(int k) const {
    const double t = static_cast<double>(k) / kFps;
    return {intent[0].at(t) + pan * k, intent[1].at(t), intent[2].at(t)};
  }
  ScenePose actual(int k) const {
    const double t = static_cast<double>(k) / kFps;
    ScenePose p = intended(k);
    double* parts[3] = {&p.x, &p.y, &p.angle};
    for (int c = 0; c < 3; ++c)
      for (const Wave& w : shake[c]) *parts[c] += w.at(t);
    return p;
  }
};

constexpr double kShakeShare = 0.006;   // RMS translation shake per axis, of the shorter side
constexpr double kShakeAngle = 0.0025;  // RMS angle shake, radians
constexpr int kWaves = 6;
constexpr double kLowestShake = 1.5, kHighestShake = 6.0;  // Hz

// A pan speed below 0 means the slow hand-held intent; else a steady pan.
HandHeld handheld(int width, int height, uint32_t seed, double pan) {
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(height));
  auto unit = [&] { return rng() / 4294967296.0; };
  HandHeld h;
  const double phase0 = 2 * M_PI * unit(), phase1 = 2 * M_PI * unit(), phase2 = 2 * M_PI * unit();
  const double intent = pan < 0 ? 1.0 : 0.0;
  h.intent[0] = {intent * 0.05 * width, 0.07, phase0};
  h.intent[1] = {intent * 0.03 * height, 0.05, phase1};
  h.intent[2] = {intent * 0.008, 0.04, phase2};
  h.pan = std::max(pan, 0.0);
  const double rms[3] = {kShakeShare * std::min(width, height),
                         kShakeShare * std::min(width, height), kShakeAngle};
  for (int c = 0; c < 3; ++c) {
    double power = 0;
    for (int i = 0; i < kWaves; ++i) {
      const double f = kLowestShake + (kHighestShake - kLowestShake) * unit();
      h.shake[c].push_back({1.0 / f, f, 2 * M_PI * unit()});  // equal speed amplitude
      power += 0.5 / (f * f);
    }
    for (Wave& w : h.shake[c]) w.amplitude *= rms[c] / std::sqrt(power);
  }
  return h;
}

// ---------------------------------------------------------------- motion

struct Motion {
  double dx = 0, dy = 0, angle = 0;
};

// What a camera going from pose a to pose b shows as a step.
Motion motion_between(double ax, double ay, double aa, double bx, double by, double ba) {
  const double c = std::cos(aa), s = std::sin(aa);
  const double tx = bx - ax, ty = by - ay;
  return {c * tx + s * ty, -s * tx + c * ty, ba - aa};
}

Motion motion_between(const ScenePose& a, const ScenePose& b) {
  return motion_between(a.x, a.y, a.angle, b.x, b.y, b.angle);
}

Motion motion_between(const CameraPose& a, const CameraPose& b) {
  return motion_between(a.x, a.y, a.angle, b.x, b.y, b.angle);
}

// ---------------------------------------------------------------- decoding

// Calls on_frame with every decoded 4:2:0 frame of the first video stream,
// in order; false when the file cannot be read or the callback says stop.
bool decode_video(const std::string& path, const std::function<bool(const AVFrame*)>& on_frame) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return false;
  const AVCodecParameters* par = input->streams[video]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0) return false;
  decoder->thread_count = 0;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return false;
  bool ok = true;
  auto receive = [&] {
    while (ok && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      ok = (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) &&
           on_frame(frame.get());
      av_frame_unref(frame.get());
    }
  };
  while (ok && av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == video && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
      receive();
    av_packet_unref(packet.get());
  }
  if (ok) {
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
  }
  return ok;
}

std::vector<uint8_t> packed_luma(const AVFrame* f) {
  std::vector<uint8_t> out(static_cast<size_t>(f->width) * f->height);
  for (int r = 0; r < f->height; ++r)
    memcpy(&out[static_cast<size_t>(r) * f->width],
           f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], f->width);
  return out;
}

// Mean squared forward difference over the central half in both directions.
double gradient_energy(const uint8_t* luma, int stride, int width, int height) {
  double sum = 0;
  long count = 0;
  for (int y = height / 4; y < height * 3 / 4; ++y) {
    const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    const uint8_t* below = row + stride;
    for (int x = width / 4; x < width * 3 / 4; ++x) {
      const double gx = row[x + 1] - row[x];
      const double gy = below[x] - row[x];
      sum += gx * gx + gy * gy;
      ++count;
    }
  }
  return sum / count;
}

// The steps a clip's jitter is measured over: all of them (whole), or
// those whose smoothing windows are whole at every strength.
int first_step(bool whole) { return whole ? 1 : kEdgeSteps; }
int last_step(bool whole, int frames) { return whole ? frames - 1 : frames - kEdgeSteps; }
bool detail_frame(int k, int frames) { return k >= kEdgeSteps && k <= frames - kEdgeSteps; }

// The probe's steps (index k for the step into frame k) and the mean
// gradient energy of a decoded video.
struct Probed {
  std::vector<Motion> steps;
  std::vector<bool> have;
  double energy = 0;
  int frames = 0;
};

bool probe_video(const std::string& path, int width, int height, int frames, Probed& out) {
  const MotionProbe probe(width, height);
  std::vector<uint8_t> previous;
  out.steps.assign(frames, Motion{});
  out.have.assign(frames, false);
  double energy = 0;
  int energies = 0;
  int k = 0;
  const bool read = decode_video(path, [&](const AVFrame* f) {
    if (f->width != width || f->height != height || k >= frames) return false;
    std::vector<uint8_t> luma = packed_luma(f);
    if (k > 0) {
      const ProbeStep s = probe.measure(previous.data(), luma.data(), width);
      out.steps[k] = {s.dx, s.dy, s.angle};
      out.have[k] = s.regions > 0;
    }
    if (detail_frame(k, frames)) {
      energy += gradient_energy(luma.data(), width, width, height);
      ++energies;
    }
    previous = std::move(luma);
    ++k;
    return true;
  });
  out.frames = k;
  out.energy = energies ? energy / energies : 0;
  return read && k == frames;
}

// ---------------------------------------------------------------- the clips

struct Clip {
  int width = 0, height = 0, frames = 0;
  uint32_t seed = 0;
  double pan = -1;  // pixels per frame of a pan clip; below 0 for a hand-held one
  HandHeld path;
  std::string input, estimated_trf, true_trf;
  std::vector<CameraPose> truth;  // relative to frame 0, as the analysis writes paths
  Probed probed;
  double jitter = 0, rotation_jitter = 0;            // measured on the input
  double path_jitter = 0, path_rotation_jitter = 0;  // from the path itself
  double probe_error = 0, probe_rotation_error = 0;  // the probe against the true steps
  bool ok = false;
  std::string error{};
};

struct Run {
  Clip* clip = nullptr;
  bool true_path = false;
  int strength = 0;
  int32_t smoother = PATH_AVERAGE;
  double jitter_left = 0, rotation_left = 0, first = 0, track = 0;
  double shake_left = 0, rotation_shake_left = 0;  // above half a hertz
  double detail = 0, render_detail = 0, crop = 0;
  double still = 0, pan = 0, ease = 0;  // shares of the planned poses
  bool ok = false;
  std::string error{};
};

std::string json_text(const char* json, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const char* at = strstr(json, k.c_str());
  if (!at) return "";
  at += k.size();
  if (*at == '"') {
    const char* end = strchr(at + 1, '"');
    return end ? std::string(at + 1, end) : "";
  }
  const char* end = at + strcspn(at, ",}");
  return std::string(at, end);
}

struct Residual {
  double sum_sq = 0, sum_sq_angle = 0;
  int count = 0;
  void add(const Motion& got, const Motion& want) {
    sum_sq += (got.dx - want.dx) * (got.dx - want.dx) + (got.dy - want.dy) * (got.dy - want.dy);
    sum_sq_angle += (got.angle - want.angle) * (got.angle - want.angle);
    ++count;
  }
  double rms() const { return count ? std::sqrt(sum_sq / count) : NAN; }
  double rms_angle() const { return count ? std::sqrt(sum_sq_angle / count) : NAN; }
};

// The residuals less their slow part, a centred triangular mean over
// 2 kSlowSteps - 1 steps (cut short at the ends): its response never goes
// negative, so no shake is amplified, and it is zero at 30 / kSlowSteps Hz,
// half at about 0.45 Hz and 0.98 at 0.1 Hz: what is left lies above about
// half a hertz, where the shake lies and the intended motion does not.
constexpr int kSlowSteps = 20;
Residual above_half_a_hertz(const std::vector<Motion>& residuals) {
  const int n = static_cast<int>(residuals.size());
  Residual out;
  for (int k = 0; k < n; ++k) {
    Motion slow;
    double weights = 0;
    for (int j = std::max(0, k - kSlowSteps + 1); j < std::min(n, k + kSlowSteps); ++j) {
      const double w = kSlowSteps - std::abs(j - k);
      slow.dx += w * residuals[j].dx;
      slow.dy += w * residuals[j].dy;
      slow.angle += w * residuals[j].angle;
      weights += w;
    }
    out.add(residuals[k], {slow.dx / weights, slow.dy / weights, slow.angle / weights});
  }
  return out;
}

// Where the clips and outputs go: a fresh temporary directory, or one the
// user keeps (--keep), where nothing is removed.
struct Workspace {
  std::string base;
  bool keep = false;
  std::string file(const std::string& name) const { return base + "/" + name; }
};

bool whole(const Clip& c) { return c.pan >= 0; }

// "640x360", "1920x1080", or "pan 5" for a pan clip.
std::string clip_label(const Clip& c) {
  if (whole(c)) return "pan " + std::to_string(int(c.pan));
  return std::to_string(c.width) + "x" + std::to_string(c.height);
}

std::string clip_name(const Clip& c) {
  return std::to_string(c.height) + "p" + (whole(c) ? "_pan" + std::to_string(int(c.pan)) : "") +
         "_seed" + std::to_string(c.seed);
}

void prepare_clip(Clip& c, const Workspace& dir) {
  const std::string name = clip_name(c);
  c.input = dir.file(name + ".mp4");
  c.path = handheld(c.width, c.height, c.seed, c.pan);
  const HandHeld& path = c.path;
  const MediaSpec media{.width = c.width,
                        .height = c.height,
                        .frames = c.frames,
                        .camera = [&path](int k) { return path.actual(k); },
                        .crf = kClipCrf};
  if (!make_test_media(c.input, media, &c.error)) return;

  const char* reply = nullptr;
  const std::string settings = dir.file(name + "_settings.json");
  if (!morvane_analyze(c.input.c_str(), settings.c_str(), &reply)) {
    c.error = std::string("analysis: ") + morvane_last_error();
    return;
  }
  c.estimated_trf = json_text(reply, "transforms_path");

  const ScenePose origin = path.actual(0);
  for (int k = 0; k < c.frames; ++k) {
    const ScenePose p = path.actual(k);
    c.truth.push_back({p.x - origin.x, p.y - origin.y, p.angle - origin.angle});
  }
  c.true_trf = dir.file(name + "_true.trf");
  if (!write_transforms(c.true_trf.c_str(), c.truth.data(), c.frames, c.width, c.height, kFps)
           .ok()) {
    c.error = "cannot write the true path";
    return;
  }

  if (!probe_video(c.input, c.width, c.height, c.frames, c.probed)) {
    c.error = "cannot decode the clip";
    return;
  }
  Residual measured, exact, probe;
  for (int k = first_step(whole(c)); k <= last_step(whole(c), c.frames); ++k) {
    const Motion intended = motion_between(path.intended(k - 1), path.intended(k));
    const Motion actual = motion_between(path.actual(k - 1), path.actual(k));
    measured.add(c.probed.steps[k], intended);
    exact.add(actual, intended);
    probe.add(c.probed.steps[k], actual);
  }
  c.jitter = measured.rms();
  c.rotation_jitter = measured.rms_angle();
  c.path_jitter = exact.rms();
  c.path_rotation_jitter = exact.rms_angle();
  c.probe_error = probe.rms();
  c.probe_rotation_error = probe.rms_angle();
  c.ok = true;
}

ShotPlan plan_of(const std::vector<CameraPose>& raw, const Run& r) {
  return plan_shots(raw, r.strength, r.smoother, r.clip->width, r.clip->height);
}

// The transforms and the zoom the stabilize pass makes of a transforms
// file, and the shares of its plan's parts.
bool pass_transforms(const std::string& trf, Run& r, std::vector<WarpTransform>& warps,
                     Framing& framing) {
  std::vector<CameraPose> raw;
  if (!read_transforms(trf.c_str(), raw).ok()) return false;
  const ShotPlan shots = plan_of(raw, r);
  const CameraPlan& plan = shots.plan;
  warps = warp_transforms(shots.raw, plan.path);
  framing =
      compute_zoom(warps.data(), static_cast<int>(warps.size()), r.clip->width, r.clip->height, 0);
  const std::vector<PathPart> parts =
      path_parts(plan.path, angle_scale_of(r.clip->width, r.clip->height));
  for (PathPart part : parts) {
    double& share = part == PathPart::kStill ? r.still : part == PathPart::kPan ? r.pan : r.ease;
    share += 1.0 / parts.size();
  }
  return true;
}

// The library's kernels on the decoded input, as the pass applies them.
double render_detail(const Clip& c, const std::vector<WarpTransform>& warps, double zoom,
                     bool sharpen) {
  std::vector<uint8_t> y(static_cast<size_t>(c.width) * c.height), u(y.size() / 4), v(y.size() / 4),
      work(y.size());
  uint8_t* const planes[3] = {y.data(), u.data(), v.data()};
  const int strides[3] = {c.width, c.width / 2, c.width / 2};
  const Yuv420 out = yuv420(planes, strides, c.width, c.height);
  double in_energy = 0, out_energy = 0;
  int k = 0;
  decode_video(c.input, [&](const AVFrame* f) {
    if (detail_frame(k, c.frames) && k % kRenderEvery == 0) {
      const WarpTransform& t = warps[std::min<size_t>(k, warps.size() - 1)];
      warp_yuv420(const_yuv420(f->data, f->linesize, c.width, c.height), out, t, zoom);
      if (sharpen) unsharp_y(out.y, work.data());
      in_energy += gradient_energy(f->data[0], f->linesize[0], c.width, c.height);
      out_energy += gradient_energy(y.data(), c.width, c.width, c.height);
    }
    ++k;
    return true;
  });
  return in_energy > 0 ? out_energy / (zoom * zoom) / in_energy : NAN;
}

void stabilise_and_measure(Run& r, const Workspace& dir, bool sharpen) {
  const Clip& c = *r.clip;
  const std::string trf = r.true_path ? c.true_trf : c.estimated_trf;
  const char* smoother = r.smoother == PATH_OPTIMAL ? "optimal" : "average";
  const std::string output = dir.file(clip_name(c) + (r.true_path ? "_true" : "_est") + "_s" +
                                      std::to_string(r.strength) + "_" + smoother + ".mp4");
  std::ostringstream options;
  options << "{\"strength\":" << r.strength << ",\"sharpen\":" << (sharpen ? "true" : "false")
          << ",\"path\":\"" << smoother << "\",\"keep_audio\":false,\"transforms\":\"" << trf
          << "\"}";
  const char* reply = nullptr;
  if (!morvane_stabilize(c.input.c_str(), output.c_str(), options.str().c_str(), &reply)) {
    r.error = std::string("stabilize: ") + morvane_last_error();
    return;
  }
  r.crop = atof(json_text(reply, "crop_percent").c_str());

  std::vector<WarpTransform> warps;
  Framing framing{};
  if (!pass_transforms(trf, r, warps, framing)) {
    r.error = "cannot read " + trf;
    return;
  }
  const double zoom = framing.zoom;

  Probed out;
  if (!probe_video(output, c.width, c.height, c.frames, out)) {
    r.error = "cannot decode " + output;
    return;
  }
  const std::vector<CameraPose> smoothed_truth = plan_of(c.truth, r).plan.path;
  Residual left, track;
  std::vector<Motion> residuals;
  for (int k = first_step(whole(c)); k <= last_step(whole(c), c.frames); ++k) {
    const Motion& m = out.steps[k];
    const Motion got{m.dx * zoom, m.dy * zoom, m.angle};
    const Motion want = motion_between(c.path.intended(k - 1), c.path.intended(k));
    left.add(got, want);
    track.add(got, motion_between(smoothed_truth[k - 1], smoothed_truth[k]));
    residuals.push_back({got.dx - want.dx, got.dy - want.dy, got.angle - want.angle});
  }
  const Residual shake = above_half_a_hertz(residuals);
  r.shake_left = shake.rms() / c.jitter;
  r.rotation_shake_left = shake.rms_angle() / c.rotation_jitter;
  const Motion& m1 = out.steps[1];
  const Motion first{m1.dx * zoom, m1.dy * zoom, m1.angle};
  const Motion want1 = motion_between(smoothed_truth[0], smoothed_truth[1]);
  r.jitter_left = left.rms() / c.jitter;
  r.rotation_left = left.rms_angle() / c.rotation_jitter;
  r.first = std::hypot(first.dx - want1.dx, first.dy - want1.dy) / c.jitter;
  r.track = track.rms();
  r.detail = out.energy / (zoom * zoom) / c.probed.energy;
  r.render_detail = render_detail(c, warps, zoom, sharpen);
  r.ok = true;
  if (!dir.keep) remove(output.c_str());
}

// ---------------------------------------------------------------- running

void parallel(size_t count, int threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  for (std::thread& t : pool) t.join();
}

template <typename T>
std::vector<T> parse_list(const char* text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::stoll(item)));
  return out;
}

struct Options {
  std::vector<int> sizes{360, 1080};
  std::vector<uint32_t> seeds{1, 2, 3};
  std::vector<int> strengths{2, 5, 10};
  std::vector<bool> paths{false, true};
  std::vector<int32_t> smoothers{PATH_AVERAGE, PATH_OPTIMAL};
  std::vector<int> pans{0, 5, 10, 40};
  std::vector<uint32_t> pan_seeds{1};
  int frames = 180;
  int threads = 8;
  bool sharpen = true;
  std::string keep;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--no-sharpen") {
      o.sharpen = false;
      continue;
    }
    if (!value) return false;
    ++i;
    if (a == "--sizes") {
      o.sizes = parse_list<int>(value);
    } else if (a == "--seeds") {
      o.seeds = parse_list<uint32_t>(value);
    } else if (a == "--strengths") {
      o.strengths = parse_list<int>(value);
    } else if (a == "--frames") {
      o.frames = atoi(value);
    } else if (a == "--threads") {
      o.threads = std::max(1, atoi(value));
    } else if (a == "--keep") {
      o.keep = value;
    } else if (a == "--smoothers") {
      o.smoothers.clear();
      if (strstr(value, "average")) o.smoothers.push_back(PATH_AVERAGE);
      if (strstr(value, "optimal")) o.smoothers.push_back(PATH_OPTIMAL);
    } else if (a == "--pans") {
      o.pans = strcmp(value, "none") == 0 ? std::vector<int>{} : parse_list<int>(value);
    } else if (a == "--pan-seeds") {
      o.pan_seeds = parse_list<uint32_t>(value);
    } else if (a == "--paths") {
      o.paths.clear();
      if (strstr(value, "estimated")) o.paths.push_back(false);
      if (strstr(value, "true")) o.paths.push_back(true);
    } else {
      return false;
    }
  }
  for (int s : o.sizes)
    if (s != 360 && s != 1080) return false;
  for (int pan : o.pans)
    if (pan < 0) return false;
  return o.frames >= 2 * kEdgeSteps + 2 && !o.paths.empty() && !o.smoothers.empty();
}

std::string values(const std::vector<double>& v, const char* format) {
  std::string out;
  double sum = 0;
  char text[32];
  for (double x : v) {
    snprintf(text, sizeof text, format, x);
    out += text;
    out += ' ';
    sum += x;
  }
  snprintf(text, sizeof text, format, sum / v.size());
  return out + "-> " + text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    fprintf(stderr,
            "usage: morvane_quality [--sizes 360,1080] [--seeds 1,2,3] [--strengths 2,5,10]\n"
            "                       [--frames 180] [--paths estimated,true] [--no-sharpen]\n"
            "                       [--smoothers average,optimal] [--pans 0,5,10,40|none]\n"
            "                       [--pan-seeds 1] [--threads N] [--keep DIR]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  TempDir temporary;
  const Workspace dir{o.keep.empty() ? temporary.path() : o.keep, !o.keep.empty()};

  std::vector<Clip> clips;
  for (int size : o.sizes)
    for (uint32_t seed : o.seeds) {
      Clip c;
      c.width = size == 360 ? 640 : 1920;
      c.height = size;
      c.frames = o.frames;
      c.seed = seed;
      clips.push_back(std::move(c));
    }
  for (int pan : o.pans)
    for (uint32_t seed : o.pan_seeds) {
      Clip c;
      c.width = 1920;
      c.height = 1080;
      c.frames = o.frames;
      c.seed = seed;
      c.pan = pan;
      clips.push_back(std::move(c));
    }
  parallel(clips.size(), o.threads, [&](size_t i) { prepare_clip(clips[i], dir); });

  std::vector<Run> runs;
  for (Clip& c : clips) {
    if (!c.ok) {
      fprintf(stderr, "%dx%d seed %u: %s\n", c.width, c.height, c.seed, c.error.c_str());
      continue;
    }
    printf(
        "clip %-9s seed %u: jitter %.3f px, rotation jitter %.6f rad (from the path: %.3f, "
        "%.6f; probe error %.3f px, %.6f rad)\n",
        clip_label(c).c_str(), c.seed, c.jitter, c.rotation_jitter, c.path_jitter,
        c.path_rotation_jitter, c.probe_error, c.probe_rotation_error);
    for (bool true_path : o.paths)
      for (int32_t smoother : o.smoothers)
        for (int strength : o.strengths)
          runs.push_back(
              Run{.clip = &c, .true_path = true_path, .strength = strength, .smoother = smoother});
  }
  fflush(stdout);
  parallel(runs.size(), o.threads,
           [&](size_t i) { stabilise_and_measure(runs[i], dir, o.sharpen); });

  printf("\n%-9s %-9s %-8s %3s  %-30s %-30s %-6s %-6s %-6s %-6s %-5s %-14s %s\n", "clip", "path",
         "smoother", "str", "jitter left (per seed -> mean)", "rotation jitter left", "first",
         "track", "detail", "render", "crop%", "still/pan/ease", "above 0.5 Hz");
  // Hand-held clips by size first, then the pans by speed.
  using Key = std::tuple<double, int, bool, int32_t, int>;
  std::map<Key, std::vector<const Run*>> rows;
  for (const Run& r : runs) {
    if (!r.ok) {
      fprintf(stderr, "%dp seed %u strength %d: %s\n", r.clip->height, r.clip->seed, r.strength,
              r.error.c_str());
      continue;
    }
    rows[{r.clip->pan, r.clip->height, r.true_path, r.smoother, r.strength}].push_back(&r);
  }
  for (const auto& [key, list] : rows) {
    std::vector<double> jitter, rotation;
    double first = 0, track = 0, detail = 0, render = 0, crop = 0, still = 0, pan = 0, ease = 0;
    double shake = 0, rotation_shake = 0;
    for (const Run* r : list) {
      jitter.push_back(r->jitter_left);
      rotation.push_back(r->rotation_left);
      first += r->first / list.size();
      track += r->track / list.size();
      detail += r->detail / list.size();
      render += r->render_detail / list.size();
      crop += r->crop / list.size();
      still += r->still / list.size();
      pan += r->pan / list.size();
      ease += r->ease / list.size();
      shake += r->shake_left / list.size();
      rotation_shake += r->rotation_shake_left / list.size();
    }
    const Clip& c = *list.front()->clip;
    const auto& [pan_speed, height, true_path, smoother, strength] = key;
    printf(
        "%-9s %-9s %-8s %3d  %-30s %-30s %-6.3f %-6.3f %-6.3f %-6.3f %-5.1f %.2f/%.2f/%.2f     "
        "%.3f/%.3f\n",
        clip_label(c).c_str(), true_path ? "true" : "estimated",
        smoother == PATH_OPTIMAL ? "optimal" : "average", strength, values(jitter, "%.3f").c_str(),
        values(rotation, "%.3f").c_str(), first, track, detail, render, crop, still, pan, ease,
        shake, rotation_shake);
  }
  // The analyses' transforms files lie under generated names in /tmp/.
  for (const Clip& c : clips)
    if (!c.estimated_trf.empty() && !dir.keep) remove(c.estimated_trf.c_str());
  return 0;
}
