#include "render/stabilize_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "analysis/input.h"
#include "analysis/transforms_file.h"
#include "common/av_owners.h"
#include "common/clock.h"
#include "common/ffmpeg_threads.h"
#include "common/status.h"
#include "common/text.h"
#include "jobs/session.h"
#include "render/audio.h"
#include "render/camera_path.h"
#include "render/framing.h"
#include "render/output.h"
#include "render/packet_writer.h"
#include "render/warp.h"

namespace {

constexpr int kMinSide = 64;
constexpr double kMaxFps = 120.0;
constexpr double kFallbackFps = 30.0;
constexpr double kFrameEstimateSlack = 4.0;
constexpr int kMaxRunningPercent = 99;
constexpr int kFewestFrames = 2;

enum class RenderResult { kOk, kRefused, kOutOfMemory };

// Everything the render loop works with, owned by the worker.
struct RenderState {
  Session* session = nullptr;
  int width = 0;
  int height = 0;
  double zoom = 1.0;
  std::vector<WarpTransform> path;
  OutputSide out;
  CodecContextPtr video_decoder;
  AudioCarry audio;
  FramePtr decoded;
  FramePtr picture;    // the encoder's input, reused for every frame
  FramePtr converted;  // 4:2:0 at W x H for decoded frames that are not
  ScalerPtr scaler;
  std::vector<uint8_t> sharpen_work;
  PacketPtr in_packet;
  PacketPtr out_packet;
  int k = 0;         // index of the next frame's transform; stops at the path's end
  int rendered = 0;  // frames given to the encoder, past the path's end too
  int64_t next_pts = 0;
  bool write_failed = false;
  bool encode_failed = false;
  bool out_of_memory = false;  // "oom" is already in `error`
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

// A frame whose planes the warp can read as 8-bit 4:2:0 at W x H.
bool is_plain_420(const AVFrame* frame, int width, int height) {
  return frame->width == width && frame->height == height &&
         (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
}

// The decoded frame itself, or its conversion to 4:2:0 at W x H through the
// cached scaler; null when no conversion can be made.
const AVFrame* warp_source(RenderState& rs, const AVFrame* frame) {
  if (is_plain_420(frame, rs.width, rs.height)) return frame;
  rs.scaler.reset(sws_getCachedContext(
      rs.scaler.release(), frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
      rs.width, rs.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!rs.scaler) return nullptr;
  AVFrame* c = rs.converted.get();
  if (c->width != rs.width) {
    c->width = rs.width;
    c->height = rs.height;
    c->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(c, 0) < 0) {
      c->width = 0;
      return nullptr;
    }
  }
  if (sws_scale(rs.scaler.get(), frame->data, frame->linesize, 0, frame->height, c->data,
                c->linesize) <= 0) {
    return nullptr;
  }
  return c;
}

bool write_video_packets(RenderState& rs) {
  return write_encoded(rs.out.video_encoder.get(), rs.out.output.get(), rs.out.video_stream, 0,
                       rs.out_packet.get());
}

// Sends the picture, taking packets out while the encoder wants that first.
// kRefused when the encoder rejects it; a picture the encoder cannot make
// room for is dropped.
RenderResult send_picture(RenderState& rs, bool& write_ok) {
  AVCodecContext* encoder = rs.out.video_encoder.get();
  for (;;) {
    int sent = avcodec_send_frame(encoder, rs.picture.get());
    if (sent == 0) return RenderResult::kOk;
    if (sent != AVERROR(EAGAIN)) return RenderResult::kRefused;
    AVPacket* packet = rs.out_packet.get();
    if (avcodec_receive_packet(encoder, packet) != 0) return RenderResult::kOk;
    if (!write_one_packet(encoder, rs.out.output.get(), rs.out.video_stream, 0, packet)) {
      write_ok = false;
      return RenderResult::kOk;
    }
  }
}

void record_write_failure(RenderState& rs, bool in_loop) {
  if (in_loop) {
    rs.write_failed = true;
  } else {
    rs.encode_failed = true;
  }
}

RenderResult render_frame(RenderState& rs, const AVFrame* frame, bool in_loop) {
  int n = static_cast<int>(rs.path.size());
  if (rs.k >= n) rs.k = n - 1;
  const WarpTransform& t = rs.path[rs.k];

  AVFrame* pic = rs.picture.get();
  if (pic->width != rs.width) {
    pic->width = rs.width;
    pic->height = rs.height;
    pic->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(pic, 0) < 0) {
      pic->width = 0;
      copy_text(rs.session->error, "oom");
      rs.out_of_memory = true;
      return RenderResult::kOutOfMemory;
    }
  }
  // The encoder may still hold a reference from an earlier send.
  if (av_frame_make_writable(pic) < 0) {
    copy_text(rs.session->error, "oom");
    rs.out_of_memory = true;
    return RenderResult::kOutOfMemory;
  }
  const AVFrame* src = warp_source(rs, frame);
  if (!src) return RenderResult::kRefused;

  memset(pic->data[0], 0, static_cast<size_t>(pic->linesize[0]) * rs.height);
  memset(pic->data[1], 128, static_cast<size_t>(pic->linesize[1]) * (rs.height / 2));
  memset(pic->data[2], 128, static_cast<size_t>(pic->linesize[2]) * (rs.height / 2));
  warp_yuv420(src->data[0], rs.width, rs.height, src->linesize[0], src->data[1], src->linesize[1],
              t.dx, t.dy, t.angle, rs.zoom, src->data[2], src->linesize[2], pic->data[0],
              pic->data[1], pic->data[2], rs.width, rs.height, pic->linesize[0], pic->linesize[1],
              pic->linesize[2]);
  if (rs.session->options.sharpen) {
    unsharp_y(pic->data[0], rs.width, rs.height, pic->linesize[0], rs.sharpen_work.data());
  }
  pic->pts = rs.next_pts++;

  bool write_ok = true;
  if (send_picture(rs, write_ok) == RenderResult::kRefused) return RenderResult::kRefused;
  if (write_ok && !write_video_packets(rs)) write_ok = false;
  if (!write_ok) record_write_failure(rs, in_loop);
  rs.k += 1;
  rs.rendered += 1;

  if (in_loop) {
    rs.session->frames_done.store(rs.rendered, std::memory_order_relaxed);
    double total = rs.session->frames_total.load(std::memory_order_relaxed);
    int percent = static_cast<int>(100.0 * rs.rendered / total);
    rs.session->percent.store(std::min(percent, kMaxRunningPercent), std::memory_order_relaxed);
  }
  return RenderResult::kOk;
}

// Decodes one video packet into rendered frames; false when the loop must
// stop at once (refused frame, no picture buffer).
bool handle_video_packet(RenderState& rs) {
  rs.write_failed = false;
  AVCodecContext* decoder = rs.video_decoder.get();
  (void)avcodec_send_packet(decoder, rs.in_packet.get());
  AVFrame* frame = rs.decoded.get();
  while (avcodec_receive_frame(decoder, frame) == 0) {
    RenderResult r = render_frame(rs, frame, true);
    av_frame_unref(frame);
    if (r != RenderResult::kOk) return false;
    if (rs.write_failed) break;
  }
  return true;
}

void drain_video(RenderState& rs) {
  AVCodecContext* decoder = rs.video_decoder.get();
  (void)avcodec_send_packet(decoder, nullptr);
  AVFrame* frame = rs.decoded.get();
  while (avcodec_receive_frame(decoder, frame) == 0) {
    RenderResult r = render_frame(rs, frame, false);
    av_frame_unref(frame);
    if (r != RenderResult::kOk || rs.encode_failed) {
      rs.encode_failed = true;
      break;
    }
  }
  AVCodecContext* encoder = rs.out.video_encoder.get();
  (void)avcodec_send_frame(encoder, nullptr);
  if (!write_video_packets(rs)) rs.encode_failed = true;
}

// The packet loop; returns whether the end of the input was reached
// normally (so the drains follow).
bool packet_loop(RenderState& rs, AVFormatContext* input, int video_index, int audio_index) {
  Session* session = rs.session;
  AVPacket* packet = rs.in_packet.get();
  for (;;) {
    if (av_read_frame(input, packet) < 0) return !cancel_requested(session);
    if (packet->stream_index == video_index) {
      if (!handle_video_packet(rs)) {
        av_packet_unref(packet);
        rs.encode_failed = true;
        return false;
      }
    } else if (packet->stream_index == audio_index && rs.out.audio.carried() && rs.audio.decoder) {
      carry_audio_packet(rs.audio, packet);
    }
    av_packet_unref(packet);
    if (cancel_requested(session)) return false;
    if (rs.write_failed) {
      rs.encode_failed = true;
      return false;
    }
  }
}

void store_success(Session* session, const timespec& start) {
  session->elapsed_ms = elapsed_ms_since(start);
  struct stat st {};
  if (stat(session->output_path, &st) == 0) session->output_bytes = st.st_size;
}

// Whether two paths name one file, however they are spelled.
bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void stabilize_thread(Session* session) {
  timespec start = monotonic_now();

  InputPtr input;
  int video_index = -1;
  int audio_index = -1;
  if (Status opened = open_input(session->input_path, &input, &video_index, &audio_index);
      !opened.ok()) {
    session_fail(session, opened.message());
    return;
  }
  AVStream* video_stream = input->streams[video_index];
  int width = video_stream->codecpar->width;
  int height = video_stream->codecpar->height;
  if (width < kMinSide || height < kMinSide || width % 2 != 0 || height % 2 != 0) {
    char text[128];
    snprintf(text, sizeof text, "unsupported video %dx%d (need even, >=64)", width, height);
    session_fail(session, text);
    return;
  }
  double fps = frame_rate_of(video_stream);
  double duration = duration_of(input.get(), video_stream);

  std::unique_ptr<RenderState> rs_holder(new (std::nothrow) RenderState);
  if (!rs_holder) {
    session_fail(session, "oom");
    return;
  }
  RenderState& rs = *rs_holder;
  rs.session = session;
  rs.width = width;
  rs.height = height;
  {
    const TransformsSearch search{
        .input_path = session->input_path,
        .transforms_option = session->options.transforms,
        .settings_option = session->options.settings,
        .job_transforms = session->transforms_path,
        .settings_path = session->settings_path,
        .tmp_settings_path = session->tmp_settings_path,
    };
    char chosen[kPathSize];
    const TransformsSource source = resolve_transforms_path(search, chosen);
    if (source == TransformsSource::kElsewhere) copy_text(session->transforms_path, chosen);
    std::vector<CameraPose> raw;
    // Why the file could not be read matters less to the host than what to do.
    if (source == TransformsSource::kNone || !read_transforms(chosen, raw).ok()) {
      session_fail(session, "no transforms — run analyze first");
      return;
    }
    try {
      std::vector<CameraPose> smoothed = smooth_path(raw, session->options.strength);
      rs.path = warp_transforms(raw, smoothed);
      rs.sharpen_work.assign(static_cast<size_t>(width) * height, 0);
    } catch (const std::bad_alloc&) {
      session_fail(session, "oom");
      return;
    }
  }
  Framing framing = compute_zoom(rs.path.data(), static_cast<int>(rs.path.size()), width, height,
                                 session->options.crop_max);
  rs.zoom = framing.zoom;
  session->crop_percent = framing.crop_percent;

  // Opening the output truncates it; were it the input, the video being read
  // would be destroyed along with the output made from it.
  if (same_file(session->input_path, session->output_path)) {
    session_fail(session, "output is the input file");
    return;
  }
  const int carried_audio = session->options.keep_audio ? audio_index : -1;
  Status opened_output = open_output(session->output_path, input.get(), video_index, width,
                                     height, fps, carried_audio, rs.out);
  // The file is the job's from its creation on, even when the header failed.
  if (rs.out.file_opened) session->output_opened = 1;
  if (!opened_output.ok()) {
    session_fail(session, opened_output.message());
    return;
  }

  bool failed = false;
  bool trailer = true;
  const AVCodec* decoder = avcodec_find_decoder(video_stream->codecpar->codec_id);
  if (!decoder) {
    copy_text(session->error, "no decoder");
    failed = true;
  } else {
    rs.video_decoder.reset(avcodec_alloc_context3(decoder));
    if (!rs.video_decoder) {
      copy_text(session->error, "oom");
      failed = true;
    } else {
      (void)avcodec_parameters_to_context(rs.video_decoder.get(), video_stream->codecpar);
      rs.video_decoder->thread_count = kFfmpegThreads;
      if (avcodec_open2(rs.video_decoder.get(), decoder, nullptr) < 0) {
        copy_text(session->error, "vdec open failed");
        failed = true;
      }
    }
  }
  if (!failed && rs.out.audio.carried()) {
    rs.audio.encoder = rs.out.audio.encoder.get();
    rs.audio.output = rs.out.output.get();
    rs.audio.stream = rs.out.audio.stream;
    Status audio = open_audio_input(input->streams[audio_index]->codecpar, rs.audio);
    if (!audio.ok()) {
      copy_text(session->error, audio.message());
      failed = true;
    }
  }
  if (!failed) {
    rs.decoded.reset(av_frame_alloc());
    rs.picture.reset(av_frame_alloc());
    rs.converted.reset(av_frame_alloc());
    rs.in_packet.reset(av_packet_alloc());
    rs.out_packet.reset(av_packet_alloc());
    if (!rs.decoded || !rs.picture || !rs.converted || !rs.in_packet || !rs.out_packet) {
      copy_text(session->error, "oom");
      failed = true;
    }
  }
  // The failures above leave the file without a trailer.
  if (failed) trailer = false;
  rs.audio.packet = rs.out_packet.get();

  bool trailer_failed = false;
  if (trailer) {
    session->frames_total.store(frames_total_of(static_cast<int>(rs.path.size()), duration, fps),
                                std::memory_order_relaxed);
    session->pass.store(1, std::memory_order_relaxed);
    if (!cancel_requested(session) && packet_loop(rs, input.get(), video_index, audio_index)) {
      drain_video(rs);
      if (rs.out.audio.carried() && rs.audio.decoder) drain_audio(rs.audio);
    }
    if (av_write_trailer(rs.out.output.get()) < 0 && !cancel_requested(session)) {
      trailer_failed = true;
    }
    // What the output holds: frames past the path's end are encoded too.
    session->frames = rs.rendered;
    session->duration_s = rs.rendered / fps;
  }

  // Release in a fixed order: frames and packets, decoders, resampler,
  // encoders, then the container, the path and the input.
  AVFormatContext* output = rs.out.output.get();
  if (output->pb && !(output->oformat->flags & AVFMT_NOFILE)) avio_closep(&output->pb);
  rs.decoded.reset();
  rs.converted.reset();
  rs.scaler.reset();
  rs.picture.reset();
  rs.in_packet.reset();
  rs.out_packet.reset();
  rs.video_decoder.reset();
  rs.audio.release();
  rs.out.audio.encoder.reset();
  rs.out.video_encoder.reset();
  rs.out.output.reset();
  int rendered = rs.rendered;
  bool encode_failed = rs.encode_failed;
  failed = failed || rs.out_of_memory;
  rs_holder.reset();
  input.reset();

  if (cancel_requested(session)) {
    session_finish(session, JOB_CANCELLED);
  } else if (failed) {
    session_finish(session, JOB_FAILED);
  } else if (encode_failed) {
    session_fail(session, "encode error");
  } else if (trailer_failed) {
    session_fail(session, "write trailer failed");
  } else if (rendered < kFewestFrames) {
    session_fail(session, "no frames encoded");
  } else {
    store_success(session, start);
    session_finish(session, JOB_DONE);
  }
}
