#include "analysis/analysis_pass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "analysis/motion.h"
#include "analysis/scores.h"
#include "analysis/testing.h"
#include "common/av_owners.h"
#include "common/av_status.h"
#include "common/clock.h"
#include "common/ffmpeg_threads.h"
#include "common/quiet_log.h"
#include "common/status.h"
#include "io/file_place.h"
#include "io/input.h"
#include "io/transforms_file.h"
#include "jobs/registry.h"
#include "jobs/session.h"
#include "jobs/worker_boundary.h"
#include "kernels/motion.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int kMinVideoSide = 64;
constexpr double kDefaultFps = 30.0;
constexpr double kEstimateSlack = 2.0;
constexpr int kFrameCap = 1'200'000;
constexpr double kWorkShortSide = 256.0;
constexpr size_t kFirstPathCapacity = 256;
constexpr int kMaxPercent = 99;

// The working picture is scaled to this format whatever the decoder gives;
// only its luma plane is used.
constexpr AVPixelFormat kWorkFormat = AV_PIX_FMT_YUV420P;

struct WorkingSize {
  int w;
  int h;
};

// Shorter side 256 (254 where the double product falls just short), the
// other side keeping the aspect ratio; both even.
WorkingSize working_size(int width, int height) {
  double s = kWorkShortSide / std::min(width, height);
  int w = static_cast<int>(width * s);
  int h = static_cast<int>(height * s);
  return {w - w % 2, h - h % 2};
}

double frame_rate(const AVStream* stream) {
  AVRational r = stream->avg_frame_rate;
  if (r.den > 0) {
    double fps = static_cast<double>(r.num) / static_cast<double>(r.den);
    if (fps > 0) return fps;
  }
  return kDefaultFps;
}

double duration_seconds(const AVFormatContext* input, const AVStream* stream) {
  double seconds = 0;
  if (input->duration != AV_NOPTS_VALUE)
    seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  if ((input->duration == AV_NOPTS_VALUE || input->duration <= 0) &&
      stream->duration != AV_NOPTS_VALUE) {
    seconds = static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
  }
  // Only absurd metadata gets here; such a duration tells nothing.
  if (!std::isfinite(seconds)) seconds = 0;
  return seconds;
}

// The estimate in doubles, so that one beyond the int range can be told
// apart from one within it before it is truncated.
double frame_estimate(double seconds, double fps) { return seconds * fps + kEstimateSlack; }

int clamp_to_int(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Decoders that mark full range with a format of their own store the same
// planes; they are read as the plain format so luma arrives as coded, as it
// does for every other 8-bit 4:2:0 stream.
AVPixelFormat plain_format(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    default:
      return static_cast<AVPixelFormat>(format);
  }
}

// Whether the frame's luma is its first plane, 8 bits a sample, beside
// chroma of its own: then that plane alone, scaled as a gray picture, gives
// exactly the luma that the full conversion gives (checked for every such
// format), at two thirds of the cost. Gray and RGB frames take the full
// conversion, whose luma differs from a plain copy of their samples.
bool luma_scales_alone(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d || d->nb_components < 3) return false;
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                  AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE))
    return false;
  const AVComponentDescriptor& y = d->comp[0];
  return y.plane == 0 && y.step == 1 && y.offset == 0 && y.shift == 0 && y.depth == 8;
}

// A bilinear scaler from frames of one format and size to the working
// picture: their luma plane alone where that gives the same picture, else
// the whole frame converted to kWorkFormat.
// With automatic threading it cuts each picture into slices scaled in
// parallel; every output row is computed the same way either way. One 1080p
// frame takes about a millisecond, so beyond two slices the hand-offs cost
// more than they save (measured on 1080p H.264 beside a threaded decoder).
constexpr int kScalerThreads = 2;

SwsContext* new_scaler(int src_w, int src_h, AVPixelFormat frame_format, int w, int h,
                       int threads) {
  const bool alone = luma_scales_alone(frame_format);
  const AVPixelFormat src_format = alone ? AV_PIX_FMT_GRAY8 : frame_format;
  const AVPixelFormat dst_format = alone ? AV_PIX_FMT_GRAY8 : kWorkFormat;
  ScalerPtr scaler(sws_alloc_context());
  if (!scaler) return nullptr;
  SwsContext* c = scaler.get();
  if (av_opt_set_int(c, "srcw", src_w, 0) < 0 || av_opt_set_int(c, "srch", src_h, 0) < 0 ||
      av_opt_set_int(c, "src_format", src_format, 0) < 0 || av_opt_set_int(c, "dstw", w, 0) < 0 ||
      av_opt_set_int(c, "dsth", h, 0) < 0 || av_opt_set_int(c, "dst_format", dst_format, 0) < 0 ||
      av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) < 0 ||
      av_opt_set_int(c, "threads", threads == 1 ? 1 : kScalerThreads, 0) < 0 ||
      sws_init_context(c, nullptr, nullptr) < 0)
    return nullptr;
  return scaler.release();
}

// Everything the worker owns. Members are released in reverse order of
// declaration, the demuxer last.
struct Pass {
  Session* session = nullptr;
  timespec start{};
  MediaSource source;
  MediaIo input_io;  // outlives the demuxer that reads through it
  InputPtr input;
  int video_index = -1;
  int W = 0, H = 0;
  int w = 0, h = 0;
  double fps = 0;
  int E = 0;
  int threads = 0;  // decoder threads, 0 automatic; 1 keeps the scaler on one thread too
  CodecContextPtr decoder;
  ScalerPtr scaler;
  int scaler_w = 0, scaler_h = 0;  // the source the scaler was made for
  AVPixelFormat scaler_format = AV_PIX_FMT_NONE;
  FramePtr decoded, scaled;
  FramePtr luma_view, scaled_luma;  // the luma plane alone, as gray pictures
  MotionFrame frames[2];            // the working pictures, the current one's at `current`
  int current = 0;
  bool have_previous = false;
  PacketPtr packet;
  std::vector<CameraPose> path;  // poses 0 .. c once a pair was analysed, pose 0 all zero
  MotionScratch scratch;
  int c = 0;
  double largest_peak = 0;
  // A failure met while decoding ends the job only at the wind-up, so a
  // cancel request can still turn it into a cancellation.
  Status failure;

  void fail(const Status& status) { failure = status; }
};

// The input, its video's size, frame rate and frame estimate.
Status open_video(Pass& p) {
  int audio_index = -1;
  if (Status opened = open_input(p.source, &p.session->cancel_requested, &p.input_io, &p.input,
                                 &p.video_index, &audio_index);
      !opened.ok()) {
    return opened;
  }
  const AVStream* stream = p.input->streams[p.video_index];
  p.W = stream->codecpar->width;
  p.H = stream->codecpar->height;
  if (p.W < kMinVideoSide || p.H < kMinVideoSide) {
    return Status::failure("video too small to stabilize");
  }
  p.fps = frame_rate(stream);
  double estimate = frame_estimate(duration_seconds(p.input.get(), stream), p.fps);
  if (estimate > kFrameCap) {
    return Status::failure("too many frames (~%d) - supported up to %d", clamp_to_int(estimate),
                           kFrameCap);
  }
  p.E = clamp_to_int(estimate);
  return Status();
}

Status open_decoder(Pass& p) {
  const AVCodecParameters* params = p.input->streams[p.video_index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) {
    const char* name = avcodec_get_name(params->codec_id);
    return Status::failure("no decoder for %s", name ? name : "?");
  }
  p.decoder.reset(avcodec_alloc_context3(codec));
  if (!p.decoder) return Status::out_of_memory();
  quiet_log(p.decoder.get());
  if (Status copied =
          av_status(avcodec_parameters_to_context(p.decoder.get(), params), "decoder open failed");
      !copied.ok()) {
    return copied;
  }
  // Threads change only the speed: a decoder delivers the same frames in
  // the same order whatever its thread count.
  p.decoder->thread_count = p.threads;
  if (avcodec_open2(p.decoder.get(), codec, nullptr) < 0) {
    return Status::failure("decoder open failed");
  }
  return Status();
}

// A scaler for frames of this size and format: the one at hand when it was
// made for them, else a new one.
Status fit_scaler(Pass& p, int src_w, int src_h, AVPixelFormat format) {
  if (src_w == p.scaler_w && src_h == p.scaler_h && format == p.scaler_format) return Status();
  p.scaler.reset(new_scaler(src_w, src_h, format, p.w, p.h, p.threads));
  p.scaler_w = src_w;
  p.scaler_h = src_h;
  p.scaler_format = format;
  if (!p.scaler) return Status::failure("sws init failed");
  return Status();
}

// The scaler, the frames and the pictures of the working size.
Status prepare_pictures(Pass& p) {
  WorkingSize size = working_size(p.W, p.H);
  p.w = size.w;
  p.h = size.h;
  // Made for the stream's nominal frames; a frame of another format or size
  // gets a scaler of its own (make_working_picture).
  if (Status fitted = fit_scaler(p, p.W, p.H, kWorkFormat); !fitted.ok()) return fitted;

  p.decoded.reset(av_frame_alloc());
  p.scaled.reset(av_frame_alloc());
  p.luma_view.reset(av_frame_alloc());
  p.scaled_luma.reset(av_frame_alloc());
  if (!p.decoded || !p.scaled || !p.luma_view || !p.scaled_luma) return Status::out_of_memory();
  p.scaled->format = kWorkFormat;
  p.scaled_luma->format = AV_PIX_FMT_GRAY8;
  for (AVFrame* target : {p.scaled.get(), p.scaled_luma.get()}) {
    target->width = p.w;
    target->height = p.h;
    if (av_frame_get_buffer(target, 0) < 0) return Status::out_of_memory();
  }

  const bool pictures =
      frame_picture(p.frames[0], p.w, p.h).data && frame_picture(p.frames[1], p.w, p.h).data;
  p.packet.reset(av_packet_alloc());
  if (!pictures || !p.packet) return Status::out_of_memory();
  return reserve_motion_scratch(p.scratch, p.w, p.h);
}

// Set-up: every failure here ends the job at once; the cancel flag is not
// consulted.
Status set_up(Pass& p) {
  if (Status opened = open_video(p); !opened.ok()) return opened;
  // Writing the settings truncates the file; were it the input, the video
  // would be lost to a file of thirteen lines.
  const Session* s = p.session;
  if (s->settings_path[0] && same_file(s->input_path, s->settings_path))
    return Status::failure("settings file is the input file");
  if (Status opened = open_decoder(p); !opened.ok()) return opened;
  if (Status prepared = prepare_pictures(p); !prepared.ok()) return prepared;
  p.session->frames_total.store(std::max(p.E, 0), std::memory_order_relaxed);
  return Status();
}

// Scales a decoded frame from whatever format and size it really has, then
// blurs it into the packed working picture.
Status make_working_picture(Pass& p, const AVFrame* frame) {
  AVPixelFormat format = plain_format(frame->format);
  if (Status fitted = fit_scaler(p, frame->width, frame->height, format); !fitted.ok())
    return fitted;
  // The frame interface is the one that uses the scaler's slice threads.
  AVFrame* scaled = p.scaled.get();
  if (luma_scales_alone(format)) {
    // A gray view of the luma plane that shares the frame's buffers.
    AVFrame* view = p.luma_view.get();
    if (av_frame_ref(view, frame) < 0) return Status::out_of_memory();
    view->format = AV_PIX_FMT_GRAY8;
    for (int i = 1; i < AV_NUM_DATA_POINTERS; ++i) {
      view->data[i] = nullptr;
      view->linesize[i] = 0;
    }
    scaled = p.scaled_luma.get();
    const int rc = sws_scale_frame(p.scaler.get(), scaled, view);
    av_frame_unref(view);
    if (rc < 0) return av_status(rc, "sws scale failed");
  } else if (const int rc = sws_scale_frame(p.scaler.get(), scaled, frame); rc < 0) {
    return av_status(rc, "sws scale failed");
  }
  // The blur reads the scaled luma through its own stride and writes the
  // packed picture: the same pixels as a packed copy blurred in place,
  // without the copy there and back.
  MotionFrame& picture = p.frames[p.current];
  motion_kernels().boxblur3(ConstPlane{scaled->data[0], scaled->linesize[0], p.w, p.h},
                            picture.plane(0));
  picture.enlargement = static_cast<double>(p.w) / std::max(frame->width, 1);
  prepare_frame(picture);
  return Status();
}

// Adds one pose for the pair (previous, current picture). A pair that could
// not be measured adds no motion; its mark goes with the pose.
Status add_pose(Pass& p) {
  const MotionEstimate m =
      detect_frame_motion(p.frames[1 - p.current], p.frames[p.current], p.scratch);
  double sx = static_cast<double>(p.W) / p.w;
  double sy = static_cast<double>(p.H) / p.h;
  if (p.path.size() == p.path.capacity()) {
    try {
      p.path.reserve(p.path.empty() ? kFirstPathCapacity : p.path.capacity() * 2);
    } catch (const std::bad_alloc&) {
      return Status::out_of_memory();
    } catch (const std::length_error&) {
      return Status::out_of_memory();
    }
  }
  // Pose 0 (the first frame's) is zero, and the first pair's motion starts
  // from it: without it the first output frame would jump by the whole
  // first shake.
  if (p.path.empty()) p.path.push_back({0, 0, 0});
  const CameraPose last = p.path.back();
  p.path.push_back(
      {last.x + sx * m.dx, last.y + sy * m.dy, last.angle + m.rotation, m.confidence, m.state});
  p.c += 1;
  p.largest_peak = std::max(p.largest_peak, m.peak_shift);
  return Status();
}

void publish_progress(Pass& p) {
  Session* s = p.session;
  s->frames_done.store(p.c, std::memory_order_relaxed);
  double denominator = p.E > 0 ? p.E : p.c;
  double percent = 100.0 * p.c / denominator;
  int value = percent >= kMaxPercent ? kMaxPercent : static_cast<int>(percent);
  s->percent.store(value, std::memory_order_relaxed);
}

// The work of one decoded frame. In the decoding loop it also publishes
// progress and enforces the cap; in the drain, frames past the cap are
// decoded but not analysed.
Status frame_work(Pass& p, bool in_loop) {
  if (Status made = make_working_picture(p, p.decoded.get()); !made.ok()) return made;
  if (p.have_previous && (in_loop || p.c < kFrameCap)) {
    if (Status added = add_pose(p); !added.ok()) return added;
    if (in_loop) {
      publish_progress(p);
      if (p.c >= kFrameCap) return Status::failure("frame cap exceeded");
    }
  }
  // The current picture becomes the previous one; the old one is reused.
  p.current = 1 - p.current;
  p.have_previous = true;
  return Status();
}

// Delivers every frame the decoder has ready. False when a failure, now
// recorded, stops the job.
bool receive_frames(Pass& p, bool in_loop) {
  while (avcodec_receive_frame(p.decoder.get(), p.decoded.get()) == 0) {
    Status worked = frame_work(p, in_loop);
    av_frame_unref(p.decoded.get());
    if (!worked.ok()) {
      p.fail(worked);
      return false;
    }
  }
  return true;
}

// A packet the decoder refuses (damaged data) is skipped, logged unless it
// is a key packet; only memory that runs out fails the job.
Status send_packet(Pass& p) {
  int rc = avcodec_send_packet(p.decoder.get(), p.packet.get());
  if (rc == AVERROR(ENOMEM)) return Status::out_of_memory();
  if (rc < 0 && !(p.packet->flags & AV_PKT_FLAG_KEY)) {
    char text[64];
    av_strerror(rc, text, sizeof text);
    av_log(nullptr, AV_LOG_DEBUG, "send_packet: %s\n", text);
  }
  return Status();
}

// The decoding loop; true when it reached the end of the input, so the
// drain follows, and false when a cancel request or a failure cut it short.
bool decode_all(Pass& p) {
  Session* s = p.session;
  if (cancel_requested(s)) return false;
  while (av_read_frame(p.input.get(), p.packet.get()) >= 0) {
    bool ok = true;
    if (p.packet->stream_index == p.video_index) {
      if (Status sent = send_packet(p); !sent.ok()) {
        p.fail(sent);
        ok = false;
      } else {
        ok = receive_frames(p, true);
      }
    }
    av_packet_unref(p.packet.get());
    if (!ok || cancel_requested(s)) return false;
  }
  return true;
}

// The frames the decoder still holds; the cancel flag is not read here.
void drain(Pass& p) {
  // Whatever else the end signal meets (damage in the last packets) leaves
  // the frames the decoder holds to be received.
  if (avcodec_send_packet(p.decoder.get(), nullptr) == AVERROR(ENOMEM)) {
    p.fail(Status::out_of_memory());
    return;
  }
  // A failure there is recorded in the pass.
  (void)receive_frames(p, false);
}

// Results: the scores, both files and the registry.
Status store_results(Pass& p) {
  Session* s = p.session;
  const int frames = p.c + 1;
  const double shakiness = shakiness_of(p.path, p.W, p.H);
  const double max_shift_px = max_shift_px_of(p.largest_peak, p.W, p.w);
  const PathMarks marks = marks_of(p.path);
  s->shakiness = shakiness;
  s->max_shift_px = max_shift_px;
  s->frames = frames;
  s->unmeasured_pairs = marks.unmeasured;
  s->cuts = marks.cuts;
  s->elapsed_ms = elapsed_ms_since(p.start);

  // What the job created is its own to remove should it not finish.
  bool created = false;
  Status written =
      write_transforms(s->transforms_path, p.path.data(), frames, p.W, p.H, p.fps, &created);
  s->transforms_created = created;
  if (!written.ok()) return written;
  const bool generated = s->settings_path[0] == '\0';
  const char* target = generated ? s->tmp_settings_path : s->settings_path;
  const SettingsFacts facts{
      .input_path = s->input_path,
      .width = p.W,
      .height = p.H,
      .fps = p.fps,
      .frames = frames,
      .shakiness = shakiness,
      .max_shift_px = max_shift_px,
      .suggested_strength = suggested_strength(shakiness, marks.pairs, marks.unmeasured),
      .transforms_path = s->transforms_path};
  written = write_settings(target, facts, generated, &created);
  s->settings_created = generated && created;
  if (!written.ok()) return written;
  registry_record(s->input_path, s->transforms_path);
  return Status();
}

// Wind-up: a cancel request wins over everything, then a recorded failure,
// then the lack of any analysed pair; otherwise the results.
JobEnd wind_up(Pass& p) {
  if (cancel_requested(p.session)) {
    return {JOB_CANCELLED, p.failure.ok() ? nullptr : p.failure.message()};
  }
  if (p.failure.ok())
    p.failure = p.c == 0 ? Status::failure("no frames decoded") : store_results(p);
  if (!p.failure.ok()) return {JOB_FAILED, p.failure.message()};
  return {JOB_DONE, nullptr};
}

JobEnd analyse(Pass& p) {
  if (Status ready = set_up(p); !ready.ok()) {
    // A wait that the cancel request cut short is no failure of the input.
    if (ready.kind() == StatusKind::kCancelled) return {JOB_CANCELLED, nullptr};
    p.fail(ready);
    return {JOB_FAILED, p.failure.message()};
  }
  if (decode_all(p)) drain(p);
  return wind_up(p);
}

}  // namespace

void analyze_from(Session* session, const MediaSource& source, int threads) {
  Pass p;
  p.start = monotonic_now();
  p.session = session;
  p.threads = threads;
  p.source = source;
  end_job(session, [&p] { return analyse(p); });
}

void analyze_with_threads(Session* session, int threads) {
  analyze_from(session, {.path = session->input_path}, threads);
}

void analyze_thread(Session* session) { analyze_with_threads(session, kFfmpegThreads); }
