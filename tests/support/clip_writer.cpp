// The clip writer: encodes the scene under a camera path into any container
// the file's extension names.
#include "support/clip_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/av_owners.h"
#include "support/scene.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Accepts a null error, and returns false so that callers can report and leave in one statement.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// One output stream: its encoder, the stream, the frame handed to the encoder.
struct OutStream {
  AVStream* stream = nullptr;
  CodecContextPtr codec;
  FramePtr frame;
  int64_t next_pts = 0;  // in the encoder's time base
  // Starting as true keeps a stream the clip does not have out of run's loop, which would
  // otherwise touch its null encoder.
  bool done = true;      // until the stream is set up
};

// Writes one clip, once: the counters and the list of sent times are not reset. Frames are drawn
// or synthesised, sent to their encoder, and the resulting packets go straight to the muxer. After
// run returns false or throws, the caller is expected to call discard.
class Writer {
 public:
  Writer(const std::string& path, const MediaSpec& clip) : path_(path), clip_(clip) {}

  bool run(std::string* error) {
    if (!check_clip(error)) return false;
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, nullptr, path_.c_str());
    if (rc < 0 || !raw) return fail(error, "no container for " + path_ + ": " + av_error_text(rc));
    out_.reset(raw);

    // Both values must be positive; a rate without channels means no audio.
    const bool audio = clip_.audio_rate > 0 && clip_.audio_channels > 0;
    // The order of these calls decides the stream indexes. Audio can be set up first because its
    // default length is worked out from the clip's description, not from the video encoder.
    if (clip_.audio_first && audio && !add_audio(error)) return false;
    if (clip_.video && !add_video(error)) return false;
    if (!clip_.audio_first && audio && !add_audio(error)) return false;

    // Muxers with this flag do their own input and output, so there is no file to open for them.
    if (!(out_->oformat->flags & AVFMT_NOFILE)) {
      rc = avio_open(&out_->pb, path_.c_str(), AVIO_FLAG_WRITE);
      if (rc < 0) return fail(error, "cannot open " + path_ + ": " + av_error_text(rc));
      created_ = true;
    }
    // This may change the streams' time bases, so encode reads them afresh for each packet.
    rc = avformat_write_header(out_.get(), nullptr);
    if (rc < 0) return fail(error, "cannot write header of " + path_ + ": " + av_error_text(rc));
    packet_.reset(av_packet_alloc());
    if (!packet_) return fail(error, "oom");

    // Hand frames to the encoders in presentation order across streams, so
    // the muxer gets well-interleaved packets.
    while (!video_.done || !audio_.done) {
      bool take_video = !video_.done;
      if (!video_.done && !audio_.done) {
        // The stream whose next frame is earlier goes first, and a tie goes to video. At 30 fps
        // and 48000 Hz with 1024-sample chunks: video at 0, audio at 0 and 21.3 ms, then video at
        // 33.3 ms, before audio at 42.7 ms.
        take_video = av_compare_ts(video_.next_pts, video_.codec->time_base, audio_.next_pts,
                                   audio_.codec->time_base) <= 0;
      }
      // When a stream has run out of frames its function flushes the encoder and sets done, which
      // is what ends the loop.
      if (take_video ? !write_video_frame(error) : !write_audio_frame(error)) return false;
    }
    rc = av_write_trailer(out_.get());
    if (rc < 0) return fail(error, "cannot finish " + path_ + ": " + av_error_text(rc));
    if (out_->pb && !(out_->oformat->flags & AVFMT_NOFILE)) {
      // Closing explicitly lets an error from the last buffered bytes be reported instead of lost;
      // avio_closep also nulls pb.
      rc = avio_closep(&out_->pb);
      if (rc < 0) return fail(error, "cannot close " + path_ + ": " + av_error_text(rc));
    }
    return true;
  }

  // After a failure: closes the output and removes the file it began, so no
  // half-written clip is left to be mistaken for a fixture.
  void discard() {
    out_.reset();
    // Set only once avio_open has succeeded, so a failure before that leaves whatever was at the
    // path alone.
    if (created_) std::remove(path_.c_str());
  }

 private:
  // Frame times in the video encoder's time base. With irregular timestamps
  // the base is fine enough that rounding keeps them distinct.
  static constexpr int kIrregularTimeBase = 10000;
  // Encoder chatter (statistics at the end) would bury test output: shift
  // the encoders' messages two levels down; failures come back as errors.
  static constexpr int kQuieter = AV_LOG_DEBUG - AV_LOG_INFO;

  // Runs before anything is allocated or opened. The positive rate matters later, as fps_num and
  // fps_den are both used as divisors. Zero frames pass: the video stream is then declared but
  // gets no packets.
  bool check_clip(std::string* error) const {
    const bool audio = clip_.audio_rate > 0 && clip_.audio_channels > 0;
    if (!clip_.video && !audio) return fail(error, "nothing to write: no video and no audio");
    if (clip_.video) {
      if (clip_.width <= 0 || clip_.height <= 0) return fail(error, "bad picture size");
      if (clip_.frames < 0) return fail(error, "bad frame count");
      if (clip_.fps_num <= 0 || clip_.fps_den <= 0) return fail(error, "bad frame rate");
    }
    return true;
  }

  // AVI knows a frame's time only by its index at the nominal rate.
  bool counts_frames() const { return strcmp(out_->oformat->name, "avi") == 0; }

  // Presentation time of frame k in the video encoder's time base.
  int64_t frame_pts(int k) const {
    // A regular clip has a time base of one frame period, so the index itself is the time.
    if (!clip_.frame_time) return k;
    // The time is rounded to a frame slot: 0.1 s at 30/1 gives 3.
    if (counts_frames()) return std::llround(clip_.frame_time(k) * clip_.fps_num / clip_.fps_den);
    // In ticks of 1/10000 s: 0.0333 s gives 333.
    return std::llround(clip_.frame_time(k) * kIrregularTimeBase);
  }

  // Needs out_ to be set, because counts_frames reads the container's name.
  bool irregular_time_base() const { return clip_.frame_time && !counts_frames(); }

  double video_duration() const {
    if (!clip_.video) return 1.0;
    // The last frame starts at its own time and is taken to last one nominal period.
    if (clip_.frame_time && clip_.frames > 0)
      return clip_.frame_time(clip_.frames - 1) +
             static_cast<double>(clip_.fps_den) / clip_.fps_num;
    // The cast comes first so that no division is done in integers: 20 frames at 30/1 give 0.667
    // s, not 0.
    return static_cast<double>(clip_.frames) * clip_.fps_den / clip_.fps_num;
  }

  bool add_video(std::string* error) {
    const std::string name = clip_.video_codec.empty() ? "libx264" : clip_.video_codec;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) return fail(error, "no video encoder " + name);
    const AVPixelFormat format = av_get_pix_fmt(clip_.pix_fmt.c_str());
    if (format == AV_PIX_FMT_NONE) return fail(error, "unknown pixel format " + clip_.pix_fmt);
    // A null list means the encoder does not publish its formats; the choice is then left to
    // avcodec_open2.
    if (codec->pix_fmts) {
      bool found = false;
      for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        found |= *f == format;
      if (!found) return fail(error, name + " does not take " + clip_.pix_fmt);
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // A side must be even only if chroma is halved along it. Width 161 is odd for yuv420p but fine
    // for yuv444p, and an odd height is fine for yuv422p.
    const bool odd =
        (desc->log2_chroma_w && clip_.width % 2) || (desc->log2_chroma_h && clip_.height % 2);
    if (odd && name.rfind("libx264", 0) == 0)  // x264 only says "generic error"
      return fail(error, name + " needs even sizes for " + clip_.pix_fmt + "; ffv1 takes odd ones");
    video_.stream = avformat_new_stream(out_.get(), nullptr);
    video_.codec.reset(avcodec_alloc_context3(codec));
    if (!video_.stream || !video_.codec) return fail(error, "oom");
    AVCodecContext* c = video_.codec.get();
    c->log_level_offset = kQuieter;
    c->width = clip_.width;
    c->height = clip_.height;
    c->pix_fmt = format;
    c->gop_size = clip_.gop;
    if (clip_.max_b_frames >= 0) c->max_b_frames = clip_.max_b_frames;
    // 30/1 fps gives a base of 1/30. It must agree with frame_pts, which makes the same choice
    // between regular, irregular and AVI timing.
    c->time_base = irregular_time_base() ? AVRational{1, kIrregularTimeBase}
                                         : AVRational{clip_.fps_den, clip_.fps_num};
    if (!clip_.unset_frame_rate) c->framerate = AVRational{clip_.fps_num, clip_.fps_den};
    if (name == "mjpeg") c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;  // plain yuv420p
    if (name == "libx264" || name == "libx264rgb") {
      av_opt_set(c->priv_data, "preset", "ultrafast", 0);
      if (clip_.crf >= 0) av_opt_set_int(c->priv_data, "crf", clip_.crf, 0);
    }
    // Containers with this flag want the codec's headers once, in the stream's extradata. The
    // encoder has to know before it opens.
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Also before opening, since the encoder takes the colour fields into account then.
    if (!describe_colour(c, error)) return false;
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail(error, "cannot open " + name + ": " + av_error_text(rc));
    // Done after opening so that the extradata the encoder made is copied along.
    rc = avcodec_parameters_from_context(video_.stream->codecpar, c);
    if (rc < 0) return fail(error, "cannot set up the video stream: " + av_error_text(rc));
    video_.stream->time_base = c->time_base;
    if (!clip_.unset_frame_rate) video_.stream->avg_frame_rate = c->framerate;

    video_.frame.reset(av_frame_alloc());
    if (!video_.frame) return fail(error, "oom");
    // av_frame_get_buffer sizes the planes from these three fields.
    video_.frame->format = format;
    video_.frame->width = clip_.width;
    video_.frame->height = clip_.height;
    if ((rc = av_frame_get_buffer(video_.frame.get(), 0)) < 0)
      return fail(error, "cannot allocate a video frame: " + av_error_text(rc));

    // Formats other than 8-bit 4:2:0, 4:4:4 and gray are rendered as 4:4:4
    // and converted.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUV444P &&
        format != AV_PIX_FMT_GRAY8 && format != AV_PIX_FMT_YUVJ420P &&
        format != AV_PIX_FMT_YUVJ444P) {
      source_.reset(av_frame_alloc());
      if (!source_) return fail(error, "oom");
      source_->format = AV_PIX_FMT_YUV444P;
      source_->width = clip_.width;
      source_->height = clip_.height;
      if ((rc = av_frame_get_buffer(source_.get(), 0)) < 0)
        return fail(error, "cannot allocate a video frame: " + av_error_text(rc));
      // Both sizes are the clip's, so only the pixel format changes.
      scaler_.reset(sws_getContext(
          clip_.width, clip_.height, AV_PIX_FMT_YUV444P, clip_.width, clip_.height, format,
          SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
      if (!scaler_) return fail(error, "no conversion to " + clip_.pix_fmt);
    }
    // With no frames the stream is finished at once and its encoder is not flushed.
    video_.done = clip_.frames == 0;
    // The first frame may have a time other than 0, and run compares this value before any frame
    // is written.
    video_.next_pts = frame_pts(0);
    return true;
  }

  // The clip's colour description on the encoder; false for a name ffmpeg
  // does not know.
  bool describe_colour(AVCodecContext* c, std::string* error) const {
    // Ties a name in the clip to its libavutil lookup and to the local int that takes the result.
    // The lookups return int, negative for an unknown name, so the values become enums only after
    // the check.
    struct Named {
      const std::string& name;
      int (*lookup)(const char*);
      int* field;
    };
    int range = AVCOL_RANGE_UNSPECIFIED, primaries = AVCOL_PRI_UNSPECIFIED,
        trc = AVCOL_TRC_UNSPECIFIED, space = AVCOL_SPC_UNSPECIFIED,
        location = AVCHROMA_LOC_UNSPECIFIED;
    const Named names[] = {{clip_.color_range, av_color_range_from_name, &range},
                           {clip_.color_primaries, av_color_primaries_from_name, &primaries},
                           {clip_.color_trc, av_color_transfer_from_name, &trc},
                           {clip_.colorspace, av_color_space_from_name, &space},
                           {clip_.chroma_location, av_chroma_location_from_name, &location}};
    for (const Named& n : names) {
      // An empty name keeps the "unspecified" value set above.
      if (n.name.empty()) continue;
      *n.field = n.lookup(n.name.c_str());
      if (*n.field < 0) return fail(error, "unknown colour name " + n.name);
    }
    c->color_range = static_cast<AVColorRange>(range);
    c->color_primaries = static_cast<AVColorPrimaries>(primaries);
    c->color_trc = static_cast<AVColorTransferCharacteristic>(trc);
    c->colorspace = static_cast<AVColorSpace>(space);
    c->chroma_sample_location = static_cast<AVChromaLocation>(location);
    return true;
  }

  bool add_audio(std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(clip_.audio_codec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO)
      return fail(error, "no audio encoder " + clip_.audio_codec);
    audio_.stream = avformat_new_stream(out_.get(), nullptr);
    audio_.codec.reset(avcodec_alloc_context3(codec));
    if (!audio_.stream || !audio_.codec) return fail(error, "oom");
    AVCodecContext* c = audio_.codec.get();
    c->log_level_offset = kQuieter;
    // Takes the encoder's first listed format, or planar float if it lists none; fill_audio adapts
    // to the result.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    c->sample_rate = clip_.audio_rate;
    if (clip_.audio_codec == "opus" || clip_.audio_codec == "vorbis")
      c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // FFmpeg's own encoders
    av_channel_layout_default(&c->ch_layout, clip_.audio_channels);
    // One tick is one sample, so timestamps and sample counts can be added directly.
    c->time_base = AVRational{1, clip_.audio_rate};
    // 64 kbit/s per channel, capped at six: stereo gets 128000, eight channels 384000.
    c->bit_rate = 64000 * std::min(clip_.audio_channels, 6);
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
      return fail(error, "cannot open " + clip_.audio_codec + " at " +
                             std::to_string(clip_.audio_rate) + " Hz, " +
                             std::to_string(clip_.audio_channels) +
                             " channels: " + av_error_text(rc));
    }
    rc = avcodec_parameters_from_context(audio_.stream->codecpar, c);
    if (rc < 0) return fail(error, "cannot set up the audio stream: " + av_error_text(rc));
    audio_.stream->time_base = c->time_base;

    const double seconds = clip_.audio_seconds > 0 ? clip_.audio_seconds : video_duration();
    // From here on lengths are in samples per channel: 0.5 s at 48000 Hz is 24000.
    audio_total_ = std::llround(seconds * clip_.audio_rate);
    const bool variable = codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    // An encoder with a fixed frame size must get just that many samples at a time; the others get
    // 1024.
    chunk_ = (c->frame_size > 0 && !variable) ? c->frame_size : 1024;
    // Encoders without a short last frame get whole frames (a little longer).
    small_last_ =
        variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) || c->frame_size == 0;
    // Rounds up to whole chunks: 29400 samples in chunks of 1024 become 29 chunks, 29696 samples.
    if (!small_last_) audio_total_ = (audio_total_ + chunk_ - 1) / chunk_ * chunk_;

    audio_.frame.reset(av_frame_alloc());
    if (!audio_.frame) return fail(error, "oom");
    // Shifts the timestamps only; the tone still begins at its own time zero.
    audio_offset_ = std::llround(clip_.audio_start * clip_.audio_rate);
    audio_.next_pts = audio_offset_;
    audio_.done = audio_total_ == 0;
    return true;
  }

  // Luma k * levels / width at column k, chroma at the middle level.
  static void draw_ramp(AVFrame* f) {
    // Expects a format with three planes. For 10 bits there are 1024 levels: at width 160, column
    // 0 is 0, column 159 is 1017, and chroma is 512 throughout.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const int depth = d->comp[0].depth;
    const bool wide = depth > 8;
    const int levels = 1 << depth;
    for (int p = 0; p < 3; ++p) {
      // Negating twice around the shift rounds up, as chroma planes do for odd sizes: width 161
      // halved gives 81.
      const int w = p == 0 ? f->width : -((-f->width) >> d->log2_chroma_w);
      const int h = p == 0 ? f->height : -((-f->height) >> d->log2_chroma_h);
      for (int y = 0; y < h; ++y) {
        // linesize counts bytes, so the row is found on the byte pointer before any cast to 16-bit
        // samples.
        uint8_t* row = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
        for (int x = 0; x < w; ++x) {
          const int v =
              p == 0 ? static_cast<int>(static_cast<int64_t>(x) * levels / w) : levels / 2;
          if (wide)
            reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v);
          else
            row[x] = static_cast<uint8_t>(v);
        }
      }
    }
  }

  // Frame k into the frame, through the 4:4:4 source where the frame has
  // another format.
  void render_look(int k, const ScenePose& pose, AVFrame* f) {
    const FrameLook look = clip_.look ? clip_.look(k) : FrameLook{};
    const int format = f->format;
    const int w = clip_.width, h = clip_.height;
    if (format == AV_PIX_FMT_GRAY8) {
      render_frame(look, k, pose, w, h, 1, f->data[0], f->linesize[0]);
    } else if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      render_frame(look, k, pose, w, h, 2, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                   f->data[2], f->linesize[2]);
    } else if (format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P) {
      render_frame(look, k, pose, w, h, 1, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                   f->data[2], f->linesize[2]);
    } else {
      // source_ and scaler_ exist only for formats outside add_video's list. That list and the
      // branches above must name the same formats, or this would use null pointers.
      AVFrame* s = source_.get();
      render_frame(look, k, pose, w, h, 1, s->data[0], s->linesize[0], s->data[1], s->linesize[1],
                   s->data[2], s->linesize[2]);
      sws_scale(scaler_.get(), s->data, s->linesize, 0, h, f->data, f->linesize);
    }
  }

  bool write_video_frame(std::string* error) {
    const int k = frame_index_;
    // All frames are sent, so this turn drains what the encoder still holds.
    if (k >= clip_.frames) return flush(&video_, error);
    // The encoder may keep a reference to the previous picture, for B-frames for instance. This
    // gives the frame a buffer of its own if so, and drawing does not alter a picture still to be
    // encoded.
    int rc = av_frame_make_writable(video_.frame.get());
    if (rc < 0) return fail(error, "cannot write a video frame: " + av_error_text(rc));
    const ScenePose pose = clip_.camera ? clip_.camera(k) : ScenePose{};
    AVFrame* f = video_.frame.get();
    if (clip_.ramp)
      draw_ramp(f);
    else
      render_look(k, pose, f);
    const int64_t pts = frame_pts(k);
    // Checked after rounding, so times that differ by less than a tick can fail as well. In AVI at
    // 30 fps, 0.100 s and 0.110 s both land on tick 3. The first frame is exempt because last_pts_
    // holds no real time yet.
    if (k > 0 && pts <= last_pts_) return fail(error, "frame times must increase");
    last_pts_ = pts;
    // Must come before encode, whose packets look their times up in this list.
    sent_pts_.push_back(pts);
    f->pts = pts;
    ++frame_index_;
    // After the last frame, one tick later stands in as the time of the flush. frame_pts is thus
    // asked more than once about a frame, so frame_time must give the same answer each time.
    video_.next_pts = frame_index_ < clip_.frames ? frame_pts(frame_index_) : pts + 1;
    return encode(&video_, f, error);
  }

  bool write_audio_frame(std::string* error) {
    if (audio_written_ >= audio_total_) return flush(&audio_, error);
    const AVCodecContext* c = audio_.codec.get();
    // Shorter than a chunk only at the end, and only where the encoder allows it, since the total
    // was rounded up otherwise.
    const int count = static_cast<int>(std::min<int64_t>(chunk_, audio_total_ - audio_written_));
    AVFrame* f = audio_.frame.get();
    // Drops the previous chunk's buffer, which the encoder may still be reading, and resets the
    // fields; hence they are all set again and a new buffer is allocated.
    av_frame_unref(f);
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
    f->nb_samples = count;
    int rc = av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (rc < 0 || (rc = av_frame_get_buffer(f, 0)) < 0)
      return fail(error, "cannot allocate an audio frame: " + av_error_text(rc));
    // Has to run before audio_written_ moves on, as it takes the chunk's start time from it.
    fill_audio(f, count);
    f->pts = audio_offset_ + audio_written_;
    audio_written_ += count;
    audio_.next_pts = audio_offset_ + audio_written_;
    return encode(&audio_, f, error);
  }

  // A slow sweep per channel, each channel on its own pitch, so channel mix-ups
  // and dropped chunks show in the samples.
  void fill_audio(AVFrame* f, int count) {
    const int channels = f->ch_layout.nb_channels;
    const AVSampleFormat format = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    for (int i = 0; i < count; ++i) {
      // Time counts from the first sample of the whole track, so the wave runs on without a jump
      // from chunk to chunk.
      const double t = static_cast<double>(audio_written_ + i) / clip_.audio_rate;
      for (int ch = 0; ch < channels; ++ch) {
        // Channel 0 starts at 220 Hz, channel 1 at 330, channel 2 at 440. The squared term below
        // raises each pitch by 80 Hz per second.
        const double base = 220.0 * (1.0 + 0.5 * ch);
        const double value = 0.3 * std::sin(2.0 * M_PI * (base * t + 40.0 * t * t));
        uint8_t* plane = planar ? f->data[ch] : f->data[0];
        // Planar formats have one plane per channel; packed ones interleave, so in stereo sample 5
        // of channel 1 is at index 11.
        const int index = planar ? i : i * channels + ch;
        switch (packed) {
          case AV_SAMPLE_FMT_U8:
            // Unsigned samples have their silence at 128: the peak of 0.3 gives 166.
            plane[index] = static_cast<uint8_t>(std::lround(128 + value * 127));
            break;
          case AV_SAMPLE_FMT_S16:
            reinterpret_cast<int16_t*>(plane)[index] =
                static_cast<int16_t>(std::lround(value * 32767));
            break;
          case AV_SAMPLE_FMT_S32:
            reinterpret_cast<int32_t*>(plane)[index] =
                static_cast<int32_t>(std::llround(value * 2147483647.0));
            break;
          case AV_SAMPLE_FMT_S64:
            // The factor stays just below the largest 64-bit value, about 9.22e18, so the result
            // fits.
            reinterpret_cast<int64_t*>(plane)[index] = std::llround(value * 9.2e18);
            break;
          case AV_SAMPLE_FMT_DBL:
            reinterpret_cast<double*>(plane)[index] = value;
            break;
          default:
            reinterpret_cast<float*>(plane)[index] = static_cast<float>(value);
            break;
        }
      }
    }
  }

  // Every video packet lasts until the next frame (the last one a nominal
  // frame period). Without durations some muxers cut the last frame away.
  void set_duration(AVPacket* p) const {
    if (p->pts == AV_NOPTS_VALUE) return;
    // Packets can leave the encoder in decoding order, so the frame is found by its time and not
    // by a counter. The binary search relies on the times being increasing.
    const auto at = std::lower_bound(sent_pts_.begin(), sent_pts_.end(), p->pts);
    if (at == sent_pts_.end() || *at != p->pts) return;
    if (at + 1 != sent_pts_.end()) {
      // With times 0, 400 and 700 sent, the packet at 400 gets 300.
      p->duration = *(at + 1) - *at;
    } else {
      // A nominal period in encoder ticks: 10000 * 1 / 30 gives 333; in a regular time base it is
      // 1.
      p->duration =
          irregular_time_base() ? av_rescale(kIrregularTimeBase, clip_.fps_den, clip_.fps_num) : 1;
    }
  }

  // A null frame tells the encoder that no more will come, and encode then collects packets until
  // the end is reported. No frame may be sent to this encoder afterwards.
  bool flush(OutStream* s, std::string* error) {
    if (!encode(s, nullptr, error)) return false;
    s->done = true;
    return true;
  }

  bool encode(OutStream* s, const AVFrame* frame, std::string* error) {
    int rc = avcodec_send_frame(s->codec.get(), frame);
    if (rc < 0) return fail(error, "encoder refused a frame: " + av_error_text(rc));
    // A frame can yield no packet or several, so the loop reads until the encoder wants more input
    // (EAGAIN) or is drained (EOF). Emptying it each time leaves it ready for the next frame.
    for (;;) {
      rc = avcodec_receive_packet(s->codec.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return fail(error, "encoding failed: " + av_error_text(rc));
      // Before the rescale, because sent_pts_ is in the encoder's time base.
      if (s == &video_) set_duration(packet_.get());
      av_packet_rescale_ts(packet_.get(), s->codec->time_base, s->stream->time_base);
      packet_->stream_index = s->stream->index;
      // Takes over the packet's data and leaves packet_ blank, ready for the next round.
      rc = av_interleaved_write_frame(out_.get(), packet_.get());
      if (rc < 0) return fail(error, "cannot write to " + path_ + ": " + av_error_text(rc));
    }
  }

  const std::string path_;
  // A reference, not a copy: the clip must outlive the writer.
  const MediaSpec& clip_;
  OutputPtr out_;
  PacketPtr packet_;
  OutStream video_, audio_;
  // Both stay null when frames are drawn straight in the encoder's format.
  FramePtr source_;
  ScalerPtr scaler_;
  int frame_index_ = 0;
  std::vector<int64_t> sent_pts_;  // increasing
  int64_t last_pts_ = 0;
  int64_t audio_total_ = 0, audio_written_ = 0, audio_offset_ = 0;
  int chunk_ = 1024;
  bool small_last_ = true;
  bool created_ = false;
};

}  // namespace

bool make_test_media(const std::string& path, const MediaSpec& clip, std::string* error) {
  // Declared outside the try block so that the cleanup below can reach it after an exception. It
  // is still null if constructing the writer threw, and then there is nothing to discard.
  std::unique_ptr<Writer> writer;
  try {
    writer = std::make_unique<Writer>(path, clip);
    if (writer->run(error)) return true;
  } catch (const std::exception& e) {  // a camera function or allocation that threw
    fail(error, "cannot make " + path + ": " + e.what());
  } catch (...) {
    fail(error, "cannot make " + path + ": the camera function threw");
  }
  if (writer) writer->discard();
  return false;
}
