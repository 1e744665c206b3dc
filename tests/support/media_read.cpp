/*
 * Decodes a media file from start to end to report what it really contains: stream properties,
 * frame counts, timestamps and durations, or the luma of each decoded picture. Both public
 * functions run the same packet loop and differ only in the handlers they pass to it. The loop
 * opens decoders for at most one video and one audio stream, hands each decoded frame to its
 * handler, then flushes the decoders. Handlers gather results in the caller's locals. Stream
 * fields are read after the loop, through the demuxer context it hands back on success.
 */
#include "support/media_read.h"

#include <cmath>
#include <cstring>

#include "common/av_owners.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Always returns false, so a caller can store the message and leave in one statement. A null error
// drops the message, which is how the gray reader runs.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Hands the context over through out only once the decoder is open; on each earlier return the
// local owner frees it and out keeps its old value.
bool open_decoder(const AVStream* stream, CodecContextPtr* out, std::string* error) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec)
    return fail(error,
                std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
  CodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c) return fail(error, "oom");
  int rc = avcodec_parameters_to_context(c.get(), stream->codecpar);
  if (rc < 0) return fail(error, "bad stream parameters: " + av_error_text(rc));
  c->thread_count = 1;  // frames are the same either way; keeps the reader simple under TSan
  // Frames are stamped in the stream's time base, also where the decoder
  // trims an encoder's leading samples.
  c->pkt_timebase = stream->time_base;
  rc = avcodec_open2(c.get(), codec, nullptr);
  if (rc < 0)
    return fail(error,
                std::string("cannot open decoder ") + codec->name + ": " + av_error_text(rc));
  *out = std::move(c);
  return true;
}

// Walks every packet of the file, decoding the first video and the first
// audio stream, and calls the handlers with each decoded frame.
template <typename OnVideo, typename OnAudio>
bool decode_all(const std::string& path, InputPtr* input_out, int* video_index, int* audio_index,
                OnVideo on_video, OnAudio on_audio, std::string* error) {
  // The raw pointer goes to an owner only after the open succeeds, because avformat_open_input
  // frees the context itself on failure.
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) return fail(error, "cannot open " + path + ": " + av_error_text(rc));
  InputPtr input(raw);
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0) return fail(error, "no stream info in " + path + ": " + av_error_text(rc));
  *audio_index = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      *audio_index = static_cast<int>(i);
      break;
    }
  }
  // The first video stream in file order, as the library picks it.
  *video_index = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      *video_index = static_cast<int>(i);
      break;
    }
  }
  // An owner left null means there is no such stream, and the loop below tests it before feeding.
  // A file with neither kind is still read to its end and counts as success.
  CodecContextPtr video, audio;
  if (*video_index >= 0 && !open_decoder(input->streams[*video_index], &video, error)) return false;
  if (*audio_index >= 0 && !open_decoder(input->streams[*audio_index], &audio, error)) return false;

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return fail(error, "oom");

  // Takes out every frame the decoder has ready. EAGAIN (needs more input) and EOF (fully flushed)
  // are both normal ends. One frame object is reused throughout, so a handler must copy what it
  // wants to keep.
  auto drain = [&](AVCodecContext* c, bool is_video) -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(c, frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(error, "decoding failed: " + av_error_text(r));
      if (is_video) {
        if (!on_video(frame.get())) return fail(error, "cannot convert a decoded frame");
      } else {
        on_audio(frame.get());
      }
      av_frame_unref(frame.get());
    }
  };
  // Draining after every send empties the decoder before the next packet arrives. A null packet
  // starts the flush, after which drain runs until EOF.
  auto feed = [&](AVCodecContext* c, const AVPacket* p, bool is_video) -> bool {
    const int r = avcodec_send_packet(c, p);
    // A refused packet is not fatal: count what decodes, as a player would.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF && r != AVERROR_INVALIDDATA)
      return fail(error, "decoder refused a packet: " + av_error_text(r));
    return drain(c, is_video);
  };

  for (;;) {
    rc = av_read_frame(input.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return fail(error, "read error in " + path + ": " + av_error_text(rc));
    bool ok = true;
    if (video && packet->stream_index == *video_index) ok = feed(video.get(), packet.get(), true);
    if (audio && packet->stream_index == *audio_index) ok = feed(audio.get(), packet.get(), false);
    // Runs for packets of unused streams too, and before the failure check, since the one packet
    // object is reused by the next read.
    av_packet_unref(packet.get());
    if (!ok) return false;
  }
  // Decoders hold frames back, for example to reorder B-frames. Without this flush the last
  // pictures or samples would be missing from the counts.
  if (video && !feed(video.get(), nullptr, true)) return false;
  if (audio && !feed(audio.get(), nullptr, false)) return false;
  if (input_out) *input_out = std::move(input);
  return true;
}

// An unknown rate such as 0/0 becomes 0.0 instead of a division by zero; 30000/1001 gives about
// 29.97.
double positive_rate(AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0; }

// Copies or converts the luma of a frame into a packed 8-bit picture.
class GrayConverter {
 public:
  // Fills out with width * height bytes without row padding, resizing it for each frame. False
  // means an unknown pixel format or no scaler for it.
  bool convert(const AVFrame* f, std::vector<uint8_t>* out) {
    out->resize(static_cast<size_t>(f->width) * f->height);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (!d) return false;
    // The first component must be whole bytes, one per pixel, at the start of plane 0. yuv420p and
    // gray pass; yuv420p10le fails on depth, packed yuyv422 on step, and palette formats because
    // their bytes are indices, not brightness.
    const bool direct = !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) &&
                        d->comp[0].depth == 8 && d->comp[0].step == 1 && d->comp[0].plane == 0 &&
                        d->comp[0].offset == 0 && d->comp[0].shift == 0;
    if (direct) {  // 8-bit planar YUV or gray: the luma plane as stored
      // Copied row by row because linesize may be larger than the width.
      for (int r = 0; r < f->height; ++r)
        std::memcpy(out->data() + static_cast<size_t>(r) * f->width,
                    f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], f->width);
      return true;
    }
    // sws_getCachedContext either returns the old context or frees it and makes another, so
    // ownership must be released to it first; otherwise reset would free the same context again.
    scaler_.reset(sws_getCachedContext(
        scaler_.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
        f->height, AV_PIX_FMT_GRAY8, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!scaler_) return false;
    uint8_t* planes[4] = {out->data(), nullptr, nullptr, nullptr};
    int strides[4] = {f->width, 0, 0, 0};
    sws_scale(scaler_.get(), f->data, f->linesize, 0, f->height, planes, strides);
    return true;
  }

 private:
  ScalerPtr scaler_;
};

}  // namespace

// Builds the record in a local and moves it to info at the very end, so a failed read leaves the
// caller's record as it was.
bool read_media_info(const std::string& path, MediaInfo* info, std::string* error) {
  if (!info) return fail(error, "no info record");
  MediaInfo m;
  int64_t first_pts = AV_NOPTS_VALUE, last_pts = AV_NOPTS_VALUE;
  // The first and the last stamped audio frame: its stamp, duration (in the
  // stream's time base), samples and rate.
  struct AudioFrame {
    int64_t pts = AV_NOPTS_VALUE, duration = 0;
    int samples = 0, rate = 0;
  } audio_first, audio_last;
  auto on_video = [&](const AVFrame* f) {
    ++m.video_frames;
    const int64_t pts = f->best_effort_timestamp;
    // Unstamped frames are stored too, keeping one entry per decoded frame in output order.
    m.video_pts.push_back(pts);
    if (pts != AV_NOPTS_VALUE) {
      if (first_pts == AV_NOPTS_VALUE || pts < first_pts) first_pts = pts;
      if (last_pts == AV_NOPTS_VALUE || pts > last_pts) last_pts = pts;
    }
    return true;
  };
  auto on_audio = [&](const AVFrame* f) {
    m.audio_samples += f->nb_samples;
    // Such frames still count as samples but cannot set the start or end. The rate check also
    // keeps the later division by audio_last.rate from being by zero.
    if (f->best_effort_timestamp == AV_NOPTS_VALUE || f->sample_rate <= 0) return;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    audio_last = {f->best_effort_timestamp, f->duration, f->nb_samples, f->sample_rate};
#else
    audio_last = {f->best_effort_timestamp, f->pkt_duration, f->nb_samples, f->sample_rate};
#endif
    if (audio_first.pts == AV_NOPTS_VALUE) audio_first = audio_last;
  };
  InputPtr input;
  int vi = -1, ai = -1;
  if (!decode_all(path, &input, &vi, &ai, on_video, on_audio, error)) return false;

  m.format = input->iformat->name;
  // An unknown duration is AV_NOPTS_VALUE, which is negative, so it also ends up as 0.0.
  m.duration = input->duration > 0 ? input->duration / static_cast<double>(AV_TIME_BASE) : 0.0;
  m.first_stream_type = input->nb_streams > 0 ? input->streams[0]->codecpar->codec_type : -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVMediaType type = input->streams[i]->codecpar->codec_type;
    // Counts all streams of each type, although only the first of each was decoded.
    m.video_streams += type == AVMEDIA_TYPE_VIDEO;
    m.audio_streams += type == AVMEDIA_TYPE_AUDIO;
  }
  if (vi >= 0) {
    const AVStream* s = input->streams[vi];
    m.width = s->codecpar->width;
    m.height = s->codecpar->height;
    m.fps = positive_rate(s->avg_frame_rate);
    m.r_fps = positive_rate(s->r_frame_rate);
    m.video_codec = avcodec_get_name(s->codecpar->codec_id);
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(s->codecpar->format));
    m.pix_fmt = name ? name : "";
    m.time_base_num = s->time_base.num;
    m.time_base_den = s->time_base.den;
    // NAN keeps "no timestamps" apart from a clip that starts at 0.
    m.video_start = first_pts != AV_NOPTS_VALUE ? first_pts * av_q2d(s->time_base) : NAN;
    if (m.fps > 0) {
      m.video_seconds = m.video_frames / m.fps;
    } else if (m.video_frames > 1 && first_pts != AV_NOPTS_VALUE) {
      // Unknown rate: the span of the timestamps plus one average frame.
      const double span = (last_pts - first_pts) * av_q2d(s->time_base);
      // Four frames stamped 0, 0.1, 0.2 and 0.3 s span 0.3 s over three gaps; 0.3 * 4 / 3 gives
      // 0.4 s, which includes the time the last one is shown.
      m.video_seconds = span * m.video_frames / (m.video_frames - 1);
    }
  }
  if (ai >= 0) {
    const AVCodecParameters* p = input->streams[ai]->codecpar;
    m.audio_channels = p->ch_layout.nb_channels;
    m.audio_rate = p->sample_rate;
    m.audio_codec = avcodec_get_name(p->codec_id);
    // nb_samples is per channel, so 48000 samples at 48000 Hz make 1 s for mono and stereo alike.
    m.audio_seconds = m.audio_rate > 0 ? static_cast<double>(m.audio_samples) / m.audio_rate : 0.0;
    const double tick = av_q2d(input->streams[ai]->time_base);
    if (audio_first.pts != AV_NOPTS_VALUE) {
      m.audio_start = audio_first.pts * tick;
      // A short last packet decodes to a whole frame of padding; its
      // duration says what plays.
      m.audio_end =
          audio_last.pts * tick + (audio_last.duration > 0
                                       ? audio_last.duration * tick
                                       : static_cast<double>(audio_last.samples) / audio_last.rate);
    }
  }
  *info = std::move(m);
  return true;
}

// Clears frames first, and a failure midway leaves the pictures decoded so far in it. The size
// returned is that of the last frame, or 0 x 0 if the video stream gave none.
bool decode_gray_frames(const std::string& path, std::vector<std::vector<uint8_t>>* frames, int* w,
                        int* h) {
  if (!frames) return false;
  frames->clear();
  GrayConverter converter;
  int width = 0, height = 0;
  auto on_video = [&](const AVFrame* f) {
    std::vector<uint8_t> picture;
    if (!converter.convert(f, &picture)) return false;
    width = f->width;
    height = f->height;
    frames->push_back(std::move(picture));
    return true;
  };
  // Audio is ignored here but still decoded, so a failing audio stream makes the whole call fail.
  auto on_audio = [](const AVFrame*) {};
  int vi = -1, ai = -1;
  if (!decode_all(path, nullptr, &vi, &ai, on_video, on_audio, nullptr)) return false;
  // An audio-only file decodes successfully, so the absence of video has to be turned into a
  // failure here.
  if (vi < 0) return false;
  if (w) *w = width;
  if (h) *h = height;
  return true;
}
