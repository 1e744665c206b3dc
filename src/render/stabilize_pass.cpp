// The stabilize pass: set-up (input, camera path, framing, output), the
// decoders, the render loop over the input's packets, the drains and the
// trailer; then, once everything is released, the job's end.
#include "render/stabilize_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/av_owners.h"
#include "common/av_status.h"
#include "common/clock.h"
#include "common/ffmpeg_threads.h"
#include "common/quiet_log.h"
#include "common/status.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "io/file_place.h"
#include "io/input.h"
#include "io/transforms_file.h"
#include "jobs/session.h"
#include "jobs/worker_boundary.h"
#include "kernels/warp.h"
#include "render/camera_path.h"
#include "render/frame_render.h"
#include "render/framing.h"
#include "render/output.h"
#include "render/packet_writer.h"
#include "render/path_planner.h"
#include "render/picture_format.h"
#include "render/read_ahead.h"
#include "render/stream_carriers.h"
#include "render/testing.h"
#include "render/timing.h"
#include "render/transforms_search.h"
#include "render/wide_frame.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int kMinSide = 64;
constexpr double kMaxFps = 120.0;
constexpr double kFallbackFps = 30.0;
constexpr double kFrameEstimateSlack = 4.0;
constexpr int kMaxRunningPercent = 99;
constexpr int kFewestFrames = 2;
// Frames the encoder may hold at once (its look-ahead, B-frames and
// threads), reserved so the loop does not allocate.
constexpr size_t kFramesInFlight = 256;

// What the pass has come to. The worst that happened wins: a failure with
// its own message over an encode error over a failed trailer.
enum class Outcome {
  kRendered,       // nothing went wrong
  kTrailerFailed,  // "write trailer failed"
  kEncodeFailed,   // a frame refused or a packet not written: "encode error"
  kFailed,         // a failure with its own message after the header
  kSetUpFailed,    // a failure with its own message up to the header: no cancel check
};

// A frame inside the encoder: its stamp and how long it is shown, both in
// the encoder's time base, for the packet that comes out for it.
struct InFlight {
  int64_t pts;
  int64_t duration;
};

// Everything the worker owns. Members are released in reverse order of
// declaration: frames and packets, the video decoder, the other streams'
// decoders and queues, their encoders and the video's, the
// container, the path and last the input.
struct Pass {
  Session* session = nullptr;
  MediaSource source;
  MediaIo input_io;  // outlives the demuxer that reads through it
  InputPtr input;
  ReadAhead ahead;  // packets read before the output was made, the loop's first
  int video_index = -1;
  int audio_index = -1;
  PictureFormat input_pictures;
  PictureFormat output_pictures;  // what the encoder is given
  double fps = 0;
  double duration = 0;
  std::vector<WarpTransform> path;
  FrameRenderer renderer;
  Yuv16Format layout{8, 1, 1};     // of the output's samples
  std::optional<WideFrames> wide;  // 8-bit pictures that the 16-bit kernels warp
  double zoom = 1.0;
  OutputSide out;
  PacketGate gate;  // the other streams' packets, held until the first video packet
  StreamCarriers carriers;
  CodecContextPtr video_decoder;
  PacketPtr out_packet;
  PacketPtr in_packet;
  FramePtr picture;                         // the encoder's input, reused for every frame
  std::optional<FrameConverter> converter;  // for decoded frames the warp cannot read as they are
  FramePtr decoded;

  int k = 0;         // index of the next frame's transform; stops at the path's end
  int rendered = 0;  // frames given to the encoder, past the path's end too
  std::optional<FrameClock> clock;
  std::vector<InFlight> in_flight;
  // What the output holds: frames written and the span of their stamps.
  int written = 0;
  int64_t first_pts = AV_NOPTS_VALUE;
  int64_t end_pts = AV_NOPTS_VALUE;
  Outcome outcome = Outcome::kRendered;
  Status failure;  // the message of kFailed and kSetUpFailed

  void record(Outcome o) { outcome = std::max(outcome, o); }
  void fail(const Status& status) {
    failure = status;
    record(Outcome::kFailed);
  }
};

// What is left of the pass once everything it owned is released.
struct Ending {
  Outcome outcome;
  Status failure;
  int rendered;
  std::string final_path{};  // what the partial file replaces once the job is done
  UniqueFd part_lock{};      // held until the partial file is renamed
};

double frame_rate_of(const AVStream* stream) {
  AVRational r = stream->avg_frame_rate;
  if (r.den <= 0) return kFallbackFps;
  double fps = static_cast<double>(r.num) / static_cast<double>(r.den);
  if (fps <= 0.0 || fps > kMaxFps) return kFallbackFps;
  return fps;
}

double duration_of(const AVFormatContext* input, const AVStream* stream) {
  double d = 0.0;
  if (input->duration != AV_NOPTS_VALUE) d = static_cast<double>(input->duration) / 1000000.0;
  if (d <= 0.0 && stream->duration != AV_NOPTS_VALUE) {
    d = static_cast<double>(stream->time_base.num) / static_cast<double>(stream->time_base.den) *
        static_cast<double>(stream->duration);
  }
  return d;
}

int frames_total_of(int n, double d, double fps) {
  double estimate = d * fps + kFrameEstimateSlack;
  // Guarded so that a nonsense duration cannot overflow the conversion.
  int e = estimate >= static_cast<double>(INT_MAX) ? INT_MAX
          : estimate > 0.0                         ? static_cast<int>(estimate)
                                                   : 0;
  return std::max(n, e);
}

// The camera path: chosen, read, smoothed and turned into per-frame warps.
Status load_camera_path(Pass& p) {
  Session* s = p.session;
  const TransformsSearch search{
      .input_path = s->input_path,
      .transforms_option = s->options.transforms,
      .settings_option = s->options.settings,
      .job_transforms = s->transforms_path,
      .settings_path = s->settings_path,
      .tmp_settings_path = s->tmp_settings_path,
  };
  char chosen[kPathSize];
  TransformsSource source = TransformsSource::kNone;
  // A pipe, a device or a huge file named as settings or transforms is the
  // caller's mistake: the message names it.
  if (Status found = resolve_transforms_path(search, chosen, &source); !found.ok()) return found;
  if (source == TransformsSource::kElsewhere) copy_text(s->transforms_path, chosen);
  // Why the file could not be read matters less to the host than what to
  // do; but what it refused, and memory that ran out, are no missing file.
  const Status missing = Status::failure("no transforms — run analyze first");
  if (source == TransformsSource::kNone) return missing;
  std::vector<CameraPose> raw;
  Status read = read_transforms(chosen, raw);
  if (read.kind() == StatusKind::kRefused || read.kind() == StatusKind::kOutOfMemory) return read;
  if (!read.ok()) return missing;
  try {
    const ShotPlan planned = plan_shots(raw, s->options.strength, s->options.path,
                                        p.output_pictures.width, p.output_pictures.height);
    p.path = warp_transforms(planned.raw, planned.plan.path);
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  return Status();
}

// Set-up, up to the written header: every failure here ends the job at
// once, without a look at the cancel flag.
Status set_up(Pass& p) {
  Session* s = p.session;
  const VideoCodec codec = static_cast<VideoCodec>(s->options.codec);
  if (Status container = check_output_container(s->output_path, codec); !container.ok())
    return container;
  if (Status opened = open_input(p.source, &s->cancel_requested, &p.input_io, &p.input,
                                 &p.video_index, &p.audio_index);
      !opened.ok()) {
    return opened;
  }
  const AVStream* video_stream = p.input->streams[p.video_index];
  p.input_pictures = picture_format_of(video_stream->codecpar);
  if (p.input_pictures.width < kMinSide || p.input_pictures.height < kMinSide) {
    return Status::failure("unsupported video %dx%d (need >=64)", p.input_pictures.width,
                           p.input_pictures.height);
  }
  p.output_pictures =
      render_format(p.input_pictures, codec, static_cast<PixelFormatRule>(s->options.pixel_format));
  p.converter.emplace(p.input_pictures, p.output_pictures);
  p.layout = yuv16_format_of(p.output_pictures.pixel_format);
  p.fps = frame_rate_of(video_stream);
  p.duration = duration_of(p.input.get(), video_stream);

  if (Status loaded = load_camera_path(p); !loaded.ok()) return loaded;
  const PictureFormat& out = p.output_pictures;
  // 8-bit 4:2:0 has kernels of its own; every other layout and depth goes
  // through the 16-bit ones.
  const bool own_kernels = out.pixel_format == AV_PIX_FMT_YUV420P;
  const int depth = own_kernels ? 8 : std::max(p.layout.depth, 9);
  if (Status started =
          p.renderer.start(out.width, out.height, frame_bands_for(usable_cpus(), out.height),
                           s->options.sharpen, depth);
      !started.ok()) {
    return started;
  }
  if (!own_kernels && p.layout.depth == 8) {
    p.wide.emplace();
    if (Status started = p.wide->start(p.input_pictures.width, p.input_pictures.height, out.width,
                                       out.height, p.layout);
        !started.ok()) {
      return started;
    }
  }
  // The output's own span: a column or row the source has beyond it is
  // never needed, so no border can show there.
  Framing framing = compute_zoom(p.path.data(), static_cast<int>(p.path.size()), out.width,
                                 out.height, s->options.crop_max);
  p.zoom = framing.zoom;
  s->crop_percent = framing.crop_percent;

  // Opening the output truncates it; were it the input, the video being read
  // would be destroyed along with the output made from it.
  if (same_file(s->input_path, s->output_path)) return Status::failure("output is the input file");
  const bool keep_audio = s->options.keep_audio && s->options.audio != AUDIO_NONE;
  StreamRules streams{
      .audio = !keep_audio                      ? AUDIO_NONE
               : s->options.audio == AUDIO_COPY ? AUDIO_COPY
                                                : AUDIO_AAC,
      .streams = s->options.streams == STREAMS_FIRST ? STREAMS_FIRST : STREAMS_ALL,
      .first_audio = p.audio_index,
  };
  // Only a stream the input gives packets of can be copied.
  try {
    if (Status looked = p.ahead.look_for(p.input.get(), audio_to_copy(p.input.get(), streams));
        !looked.ok()) {
      return looked;
    }
    streams.without_packets = p.ahead.without_packets();
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  const OutputRequest request{
      .path = s->output_path,
      .input = p.input.get(),
      .video_index = p.video_index,
      .pictures = p.output_pictures,
      .fps = p.fps,
      .streams = streams,
      .codec = codec,
      .controls = encoder_controls(s->options),
      .replace = s->options.overwrite != 0,
  };
  p.out.cancel = &s->cancel_requested;
  Status output = open_output(request, p.out);
  // The partial file is the job's from its creation on, even when the
  // header failed: freeing an unfinished job removes it.
  if (p.out.file_opened) copy_text(s->part_path, p.out.file.part_path().c_str());
  if (!output.ok()) return output;
  try {
    copy_text(s->audio_written, p.out.kept.audio_ways().c_str());
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  copy_text(s->left_out, p.out.kept.left_out.c_str());
  const char* pixels = av_get_pix_fmt_name(p.output_pictures.pixel_format);
  copy_text(s->pixels_written, pixels ? pixels : "");
  p.clock.emplace(video_stream->time_base, video_stream->start_time, p.out.timing);
  try {
    p.in_flight.reserve(kFramesInFlight);
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  return Status();
}

// The decoders and the frames and packets of the loop. Failures here leave
// the output without a trailer.
Status open_decoders(Pass& p) {
  const AVCodecParameters* params = p.input->streams[p.video_index]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
  if (!decoder) return Status::failure("no decoder");
  p.video_decoder.reset(avcodec_alloc_context3(decoder));
  if (!p.video_decoder) return Status::out_of_memory();
  quiet_log(p.video_decoder.get());
  if (Status copied = av_status(avcodec_parameters_to_context(p.video_decoder.get(), params),
                                "vdec open failed");
      !copied.ok()) {
    return copied;
  }
  p.video_decoder->pkt_timebase = p.input->streams[p.video_index]->time_base;
  p.video_decoder->thread_count = kFfmpegThreads;
  if (avcodec_open2(p.video_decoder.get(), decoder, nullptr) < 0) {
    return Status::failure("vdec open failed");
  }
  p.gate.from_zero = counts_frames(p.out.output->oformat);
  p.decoded.reset(av_frame_alloc());
  p.picture.reset(av_frame_alloc());
  p.in_packet.reset(av_packet_alloc());
  p.out_packet.reset(av_packet_alloc());
  if (!p.decoded || !p.picture || !p.in_packet || !p.out_packet) {
    return Status::out_of_memory();
  }
  return p.carriers.open(p.input.get(), p.out.output.get(), p.out.kept, &p.gate,
                         p.out_packet.get());
}

// The decoded frame itself where the warp reads it as it is, else its
// conversion; null when no conversion can be made.
const AVFrame* warp_source(Pass& p, const AVFrame* frame) {
  if (warps_as_is(picture_format_of(frame, p.input_pictures), p.input_pictures, p.output_pictures))
    return frame;
  return p.converter->convert(frame);
}

// The output frame, with its buffer allocated once and writable again; null
// when memory runs out (the next frame tries again).
AVFrame* writable_picture(Pass& p) {
  AVFrame* pic = p.picture.get();
  if (!pic->buf[0]) {
    pic->width = p.output_pictures.width;
    pic->height = p.output_pictures.height;
    pic->format = p.output_pictures.pixel_format;
    pic->color_range = p.output_pictures.range;
    pic->color_primaries = p.output_pictures.primaries;
    pic->color_trc = p.output_pictures.transfer;
    pic->colorspace = p.output_pictures.matrix;
    pic->chroma_location = p.output_pictures.chroma_location;
    if (av_frame_get_buffer(pic, 0) < 0) return nullptr;
  }
  // The encoder may still hold a reference from an earlier send.
  if (av_frame_make_writable(pic) < 0) return nullptr;
  return pic;
}

// Gives a packet out of the encoder the duration of its frame and counts
// it into what the output holds.
void finish_video_packet(Pass& p, AVPacket* packet) {
  int64_t duration = p.clock->frame_period();
  for (auto it = p.in_flight.begin(); it != p.in_flight.end(); ++it) {
    if (it->pts != packet->pts) continue;
    duration = it->duration;
    p.in_flight.erase(it);
    break;
  }
  packet->duration = duration;
  if (packet->pts == AV_NOPTS_VALUE) return;
  p.first_pts = p.first_pts == AV_NOPTS_VALUE ? packet->pts : std::min(p.first_pts, packet->pts);
  const int64_t end = packet->pts + duration;
  p.end_pts = p.end_pts == AV_NOPTS_VALUE ? end : std::max(p.end_pts, end);
}

bool write_video_packet(Pass& p, AVPacket* packet) {
  finish_video_packet(p, packet);
  if (!write_one_packet(p.out.video_encoder.get(), p.out.output.get(), p.out.video_stream,
                        packet)) {
    return false;
  }
  p.written += 1;
  if (!p.gate.open) open_gate(p.out.output.get(), p.gate);
  return true;
}

bool write_video_packets(Pass& p) {
  AVPacket* packet = p.out_packet.get();
  while (avcodec_receive_packet(p.out.video_encoder.get(), packet) == 0) {
    if (!write_video_packet(p, packet)) return false;
  }
  return true;
}

// Sends the picture, taking packets out while the encoder wants that first.
// False when the encoder rejects it; a picture the encoder cannot make room
// for is dropped, and a packet that cannot be written is recorded.
bool send_picture(Pass& p) {
  AVCodecContext* encoder = p.out.video_encoder.get();
  for (;;) {
    int sent = avcodec_send_frame(encoder, p.picture.get());
    if (sent == 0) return true;
    if (sent != AVERROR(EAGAIN)) return false;
    AVPacket* packet = p.out_packet.get();
    if (avcodec_receive_packet(encoder, packet) != 0) return true;
    if (!write_video_packet(p, packet)) {
      p.record(Outcome::kEncodeFailed);
      return true;
    }
  }
}

void publish_progress(Pass& p) {
  Session* s = p.session;
  s->frames_done.store(p.rendered, std::memory_order_relaxed);
  double total = s->frames_total.load(std::memory_order_relaxed);
  int percent = static_cast<int>(100.0 * p.rendered / total);
  s->percent.store(std::min(percent, kMaxRunningPercent), std::memory_order_relaxed);
}

// How long the input shows a frame; 0 when it does not say.
int64_t shown_for(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return frame->duration;
#else
  return frame->pkt_duration;
#endif
}

// The origin the other streams are stamped from, once the video's clock
// has it.
void start_streams(Pass& p) {
  p.carriers.start(p.clock->origin(), p.input->streams[p.video_index]->time_base);
}

// The picture is shown when its input frame was, for as long.
void stamp_picture(Pass& p, const AVFrame* frame, AVFrame* pic) {
  const bool first = p.clock->origin() == AV_NOPTS_VALUE;  // no start time: the frame's
  pic->pts = p.clock->stamp(frame->best_effort_timestamp);
  if (p.in_flight.size() < kFramesInFlight) {
    p.in_flight.push_back({pic->pts, p.clock->duration(shown_for(frame))});
  }
  if (first) start_streams(p);
}

// The warp and the sharpen of one frame in the output's samples. The warp
// writes every sample of the picture, so nothing is cleared.
void warp_picture(Pass& p, const AVFrame* src, AVFrame* pic, const WarpTransform& t) {
  const PictureFormat& in = p.input_pictures;
  const PictureFormat& out = p.output_pictures;
  if (p.wide) {
    p.renderer.render(p.wide->widen(src), p.wide->target(), p.layout, t, p.zoom);
    p.wide->narrow(pic);
  } else if (p.layout.depth > 8) {
    p.renderer.render(const_yuv16(src->data, src->linesize, in.width, in.height, p.layout),
                      yuv16(pic->data, pic->linesize, out.width, out.height, p.layout), p.layout, t,
                      p.zoom);
  } else {
    p.renderer.render(const_yuv420(src->data, src->linesize, in.width, in.height),
                      yuv420(pic->data, pic->linesize, out.width, out.height), t, p.zoom);
  }
}

// Warps, sharpens, stamps and encodes one decoded frame. What goes wrong
// is recorded in the outcome; a refused frame does not count.
void render_frame(Pass& p, const AVFrame* frame, bool in_loop) {
  int n = static_cast<int>(p.path.size());
  if (p.k >= n) p.k = n - 1;
  const WarpTransform& t = p.path[p.k];

  AVFrame* pic = writable_picture(p);
  if (!pic) {
    p.fail(Status::out_of_memory());
    return;
  }
  const AVFrame* src = warp_source(p, frame);
  if (!src) {
    p.record(Outcome::kEncodeFailed);
    return;
  }

  warp_picture(p, src, pic, t);
  stamp_picture(p, frame, pic);

  if (!send_picture(p)) {
    p.record(Outcome::kEncodeFailed);
    return;
  }
  // A packet that cannot be written still leaves the frame in the encoder.
  if (p.outcome == Outcome::kRendered && !write_video_packets(p)) p.record(Outcome::kEncodeFailed);
  p.k += 1;
  p.rendered += 1;
  if (in_loop) publish_progress(p);
}

// A packet the decoder refuses (damaged data) is skipped, and the end
// signal never fails but for a decoder already drained or damage in the
// last packets: the frames it can still give come next either way. Only
// memory that runs out fails the job.
Status send_to_decoder(Pass& p, const AVPacket* packet) {
  const int sent = avcodec_send_packet(p.video_decoder.get(), packet);
  return sent == AVERROR(ENOMEM) ? Status::out_of_memory() : Status();
}

// Every frame the decoder has ready, until something goes wrong.
void render_decoded(Pass& p, bool in_loop) {
  AVFrame* frame = p.decoded.get();
  while (avcodec_receive_frame(p.video_decoder.get(), frame) == 0) {
    render_frame(p, frame, in_loop);
    av_frame_unref(frame);
    if (p.outcome != Outcome::kRendered) return;
  }
}

// The packet loop; true when it reached the end of the input with nothing
// wrong and no cancel request, so the drains follow.
bool render_all(Pass& p) {
  Session* s = p.session;
  AVPacket* packet = p.in_packet.get();
  for (;;) {
    if (p.ahead.read(p.input.get(), packet) < 0) return !cancel_requested(s);
    if (packet->stream_index == p.video_index) {
      if (Status sent = send_to_decoder(p, packet); sent.ok()) {
        render_decoded(p, true);
      } else {
        p.fail(sent);
      }
    } else {
      (void)p.carriers.carry(packet);  // a stream that is not kept is passed over
    }
    av_packet_unref(packet);
    if (cancel_requested(s) || p.outcome != Outcome::kRendered) return false;
  }
}

// How long the video written so far plays.
double video_seconds(const Pass& p) {
  const AVRational tb = p.out.timing.time_base;
  return p.written > 0 ? static_cast<double>(p.end_pts - p.first_pts) * tb.num / tb.den : 0.0;
}

// The video decoder, the video encoder, then the other streams; a cancel
// request is not looked at here.
void drain(Pass& p) {
  if (Status sent = send_to_decoder(p, nullptr); !sent.ok()) {
    p.fail(sent);
    return;
  }
  render_decoded(p, false);
  // The end signal fails only where the encoder could not finish its frames.
  const int flushed = avcodec_send_frame(p.out.video_encoder.get(), nullptr);
  if (flushed < 0 && flushed != AVERROR_EOF) p.record(Outcome::kEncodeFailed);
  if (!write_video_packets(p)) p.record(Outcome::kEncodeFailed);
  p.carriers.drain(video_seconds(p));
}

void render(Pass& p) {
  Session* s = p.session;
  s->frames_total.store(frames_total_of(static_cast<int>(p.path.size()), p.duration, p.fps),
                        std::memory_order_relaxed);
  s->pass.store(1, std::memory_order_relaxed);
  if (p.clock->origin() != AV_NOPTS_VALUE) start_streams(p);
  if (!cancel_requested(s) && render_all(p)) drain(p);
  open_gate(p.out.output.get(), p.gate);
  if (av_write_trailer(p.out.output.get()) < 0 && !cancel_requested(s)) {
    p.record(Outcome::kTrailerFailed);
  }
  // What the output holds: frames past the path's end are encoded too, and
  // its play time runs from the first frame to the end of the last.
  s->frames = p.written;
  s->duration_s = video_seconds(p);
}

// The pass from the input to the trailer. Everything it owned is released
// on the way out: the output file is finished first (its data on the disk),
// then the members go in order.
Ending run(Session* session, const MediaSource& source) {
  Pass p;
  p.session = session;
  p.source = source;
  if (Status ready = set_up(p); !ready.ok()) {
    // A wait that the cancel request cut short is no failure: the wind-up
    // sees the request.
    if (ready.kind() == StatusKind::kCancelled) return {Outcome::kRendered, Status(), 0};
    return {Outcome::kSetUpFailed, ready, 0};
  }
  if (Status opened = open_decoders(p); !opened.ok()) {
    p.fail(opened);
  } else {
    render(p);
  }
  // The file is complete only once its last bytes are on the disk.
  if (p.out.file_opened && !p.out.file.finish() && !cancel_requested(session))
    p.record(Outcome::kTrailerFailed);
  return {p.outcome, p.failure, p.rendered, p.out.file.final_path(), p.out.file.take_lock()};
}

// A cancel request wins over everything after the set-up; a recorded
// failure keeps its message.
JobEnd wind_up(Session* session, Ending& e, const timespec& start) {
  const char* message = e.failure.ok() ? nullptr : e.failure.message();
  if (e.outcome == Outcome::kSetUpFailed) return {JOB_FAILED, message};
  if (cancel_requested(session)) return {JOB_CANCELLED, message};
  switch (e.outcome) {
    case Outcome::kSetUpFailed:
    case Outcome::kFailed:
      return {JOB_FAILED, message};
    case Outcome::kEncodeFailed:
      return {JOB_FAILED, "encode error"};
    case Outcome::kTrailerFailed:
      return {JOB_FAILED, "write trailer failed"};
    case Outcome::kRendered:
      break;
  }
  if (e.rendered < kFewestFrames) return {JOB_FAILED, "no frames encoded"};
  // Only a finished output replaces what stood at its path.
  if (session->part_path[0]) {
    // The message lives on in the ending until the job's end has copied it.
    e.failure = replace_with_part(session->part_path, e.final_path, session->output_path,
                                  session->options.overwrite != 0);
    if (!e.failure.ok()) return {JOB_FAILED, e.failure.message()};
    session->part_path[0] = '\0';
  }
  session->elapsed_ms = elapsed_ms_since(start);
  struct stat st {};
  if (stat(session->output_path, &st) == 0) session->output_bytes = st.st_size;
  return {JOB_DONE, nullptr};
}

}  // namespace

void stabilize_thread(Session* session) { stabilize_from(session, {.path = session->input_path}); }

void stabilize_from(Session* session, const MediaSource& source) {
  const timespec start = monotonic_now();
  std::optional<Ending> ending;
  end_job(session, [&] {
    ending.emplace(run(session, source));
    return wind_up(session, *ending, start);
  });
}
