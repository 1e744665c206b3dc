#include "render/output.h"

#include <strings.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/av_status.h"
#include "common/quiet_log.h"
#include "render/metadata.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

constexpr int64_t kMinBitRate = 500'000;
constexpr int64_t kMaxBitRate = 10'000'000;
constexpr int kGopSize = 30;
constexpr int kMaxBFrames = 2;
// The profile constants changed their prefix in newer FFmpeg releases.
#ifdef AV_PROFILE_H264_MAIN
constexpr int kProfileH264Main = AV_PROFILE_H264_MAIN;
#else
constexpr int kProfileH264Main = FF_PROFILE_H264_MAIN;
#endif

struct FormatByExtension {
  const char* extension;
  const char* name;
};

constexpr FormatByExtension kFormats[] = {
    {".mov", "mov"}, {".mkv", "matroska"}, {".webm", "webm"},
    {".m4v", "mp4"}, {".avi", "avi"},      {".ts", "mpegts"},
};

// The video codecs each container holds, as far as FFmpeg muxes them
// (QuickTime holds AV1 and VP9 only as MP4): WebM is for the web's codecs,
// and MPEG-TS and AVI players expect H.264 (and MPEG-TS's H.265) alone.
struct ContainerCodecs {
  const char* extension;  // as the messages name it
  const char* name;
  bool takes[4];  // in VideoCodec order
};
constexpr ContainerCodecs kContainerCodecs[] = {
    {".mp4", "mp4", {true, true, true, true}},     {".mov", "mov", {true, true, false, false}},
    {".m4v", "mp4", {true, true, true, true}},     {".mkv", "matroska", {true, true, true, true}},
    {".webm", "webm", {false, false, true, true}}, {".avi", "avi", {true, false, false, false}},
    {".ts", "mpegts", {true, true, false, false}},
};

bool container_holds(const AVOutputFormat* format, VideoCodec codec) {
  bool listed = false;
  for (const ContainerCodecs& c : kContainerCodecs) {
    if (strcmp(c.name, format->name) == 0) listed = c.takes[codec];
  }
  return listed && container_takes(format, codec_id_of(codec));
}

// ".mp4, .mkv or .webm": the containers that hold the codec.
std::string containers_holding(VideoCodec codec) {
  std::vector<const char*> names;
  for (const ContainerCodecs& c : kContainerCodecs) {
    const AVOutputFormat* f = av_guess_format(c.name, nullptr, nullptr);
    if (f && container_holds(f, codec)) names.push_back(c.extension);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
    list += names[i];
  }
  return list;
}

// Phones store their orientation as a display matrix on the video stream;
// without it the output would play sideways. The one failure: "oom".
Status copy_display_matrix(const AVStream* from, AVStream* to) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  const AVPacketSideData* sd =
      av_packet_side_data_get(from->codecpar->coded_side_data, from->codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DISPLAYMATRIX);
  if (!sd || sd->size < 9 * sizeof(int32_t)) return Status();
  AVPacketSideData* copy =
      av_packet_side_data_new(&to->codecpar->coded_side_data, &to->codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DISPLAYMATRIX, sd->size, 0);
  if (!copy) return Status::out_of_memory();
  memcpy(copy->data, sd->data, sd->size);
#else
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(int32_t)) return Status();
  uint8_t* copy = av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy) return Status::out_of_memory();
  memcpy(copy, data, size);
#endif
  return Status();
}

// MP4 and QuickTime store the colour in the container only when asked for
// it where the video has no full description: a limited range alone would
// otherwise be lost, as H.264 itself then says nothing.
void keep_range_in_container(AVFormatContext* output, const PictureFormat& pictures) {
  if (pictures.range == AVCOL_RANGE_UNSPECIFIED) return;
  if (!av_opt_find(output->priv_data, "movflags", nullptr, 0, 0)) return;
  // An option the muxer was just found to have, with a value it defines.
  (void)av_opt_set(output->priv_data, "movflags", "+write_colr", 0);
}

}  // namespace

const char* output_format_name(const char* path) {
  const char* dot = strrchr(path, '.');
  if (!dot) return "mp4";
  for (const FormatByExtension& f : kFormats) {
    if (strcasecmp(dot, f.extension) == 0) return f.name;
  }
  return "mp4";
}

Status check_output_container(const char* path, VideoCodec codec) {
  const AVOutputFormat* format = av_guess_format(output_format_name(path), path, nullptr);
  // An unknown format fails later, with its own message.
  if (!format || container_holds(format, codec)) return Status();
  const char* dot = strrchr(path, '.');
  try {
    return Status::failure("%s (%s) cannot hold %s video: use %s",
                           format->long_name ? format->long_name : format->name, dot ? dot : "",
                           codec_label(codec), containers_holding(codec).c_str());
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
}

int64_t output_bit_rate(int64_t container_bit_rate, int width, int height, double fps) {
  int64_t b;
  if (container_bit_rate > 0) {
    b = container_bit_rate;
  } else {
    double raw = static_cast<double>(width) * static_cast<double>(height) * fps;
    // Anything beyond the upper limit ends at the limit anyway; the guard
    // keeps the conversion defined.
    b = raw >= static_cast<double>(kMaxBitRate) ? kMaxBitRate : static_cast<int64_t>(raw);
  }
  if (b < 1) b = static_cast<int64_t>(width) * height * 4;
  if (b < kMinBitRate) b = kMinBitRate;
  if (b > kMaxBitRate) b = kMaxBitRate;
  return b;
}

EncoderControls encoder_controls(const StabilizeOptions& options) {
  EncoderControls c;
  c.crf = options.crf;
  if (options.preset[0]) c.preset = options.preset;
  c.bit_rate = options.bit_rate;
  return c;
}

namespace {

Status encoder_open_failure(int error) {
  char text[160];
  av_strerror(error, text, sizeof text);
  return Status::failure("encoder open: %s", text);
}

// The video encoder, opened. `format` (null when unknown) says whether the
// codec set-up goes into the container's header, out of band.
Status open_video_encoder(const OutputRequest& r, const VideoTiming& timing,
                          const AVOutputFormat* format, CodecContextPtr* out) {
  const EncoderControls& controls = r.controls;
  const bool constant_quality = controls.crf >= 0.0;
  const bool lossless = constant_quality && controls.crf == 0.0;
  const int64_t bit_rate =
      controls.bit_rate > 0
          ? controls.bit_rate
          : output_bit_rate(r.input->bit_rate, r.pictures.width, r.pictures.height, r.fps);

  const AVCodec* encoder = encoder_for(r.codec, r.pictures.pixel_format);
  if (!encoder) return Status::failure("encoder %s not available", encoder_name_of(r.codec));
  CodecContextPtr video(avcodec_alloc_context3(encoder));
  if (!video) return Status::out_of_memory();
  quiet_log(video.get());
  video->width = r.pictures.width;
  video->height = r.pictures.height;
  // The input's range and colour tags, so players show the same picture.
  describe_pictures(r.pictures, video.get());
  video->time_base = timing.time_base;
  video->framerate = timing.rate;
  video->gop_size = kGopSize;
  // A frame that waits for the B-frames before it is decoded late; where
  // the decoding order is the only clock, it would also be shown late.
  video->max_b_frames = counts_frames(format) ? 0 : kMaxBFrames;
  // 8-bit 4:2:0 H.264 is Main, which every player takes; CRF 0 is lossless,
  // which Main cannot hold, and deeper or fuller pictures need High 10,
  // 4:2:2 or 4:4:4: libx264 then chooses the profile, as every other
  // encoder does from the pixel format.
  if (r.codec == CODEC_H264 && !lossless && r.pictures.pixel_format == AV_PIX_FMT_YUV420P)
    video->profile = kProfileH264Main;
  if (format && (format->flags & AVFMT_GLOBALHEADER)) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  AVDictionary* options = nullptr;
  if (Status set = apply_controls(r.codec, controls, bit_rate, video.get(), &options); !set.ok()) {
    av_dict_free(&options);
    return set;
  }
  int opened = avcodec_open2(video.get(), encoder, &options);
  av_dict_free(&options);
  if (opened < 0) return encoder_open_failure(opened);
  *out = std::move(video);
  return Status();
}

}  // namespace

Status open_output(const OutputRequest& request, OutputSide& out) {
  const char* path = request.path;
  const AVFormatContext* input = request.input;
  const AVStream* input_video = input->streams[request.video_index];
  // The format is known before the encoder opens; an unknown one fails
  // only after it.
  const char* name = output_format_name(path);
  const AVOutputFormat* format = av_guess_format(name, path, nullptr);
  const VideoTiming timing = choose_video_timing(input_video, format);
  CodecContextPtr video;
  if (Status opened = open_video_encoder(request, timing, format, &video); !opened.ok()) {
    return opened;
  }

  if (!format) return Status::failure("unknown output format for %s", path);
  AVFormatContext* raw_output = nullptr;
  if (avformat_alloc_output_context2(&raw_output, format, name, path) < 0 || !raw_output) {
    return Status::failure("cannot create output context");
  }
  OutputPtr output(raw_output);
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (!stream) return Status::failure("no output stream");
  if (Status copied = av_status(avcodec_parameters_from_context(stream->codecpar, video.get()),
                                "no output stream");
      !copied.ok()) {
    return copied;
  }
  stream->time_base = video->time_base;
  // The rate a timecode counts in, among others.
  stream->avg_frame_rate = timing.rate;
  if (Status copied = copy_display_matrix(input_video, stream); !copied.ok()) return copied;
  copy_stream_metadata(input_video, stream, encoder_tag(video->codec->name).c_str());
  // The output's time 0 is the video's start on the input's clock.
  const int64_t origin =
      input_video->start_time == AV_NOPTS_VALUE
          ? 0
          : av_rescale_q(input_video->start_time, input_video->time_base, AV_TIME_BASE_Q);
  copy_container_metadata(input, origin, output.get());

  KeptStreams kept;
  try {
    const std::vector<StreamChoice> plan =
        plan_streams(input, request.video_index, format, request.streams);
    if (Status added = add_kept_streams(input, plan, output.get(), &kept); !added.ok())
      return added;
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }

  if (!(format->flags & AVFMT_NOFILE)) {
    if (Status opened = out.file.open(path, out.cancel, request.replace); !opened.ok())
      return opened;
    out.file_opened = true;
    if (Status attached = out.file.io().attach(output.get()); !attached.ok()) return attached;
  }

  keep_range_in_container(output.get(), request.pictures);
  if (avformat_write_header(output.get(), nullptr) < 0) {
    // A wait for a pipe's reader that the cancel request cut short.
    if (out.file.interrupted()) return Status::cancellation();
    return Status::failure("write header failed");
  }

  out.output = std::move(output);
  out.video_encoder = std::move(video);
  out.video_stream = stream;
  out.timing = timing;
  out.kept = std::move(kept);
  return Status();
}
