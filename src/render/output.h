// The output container, the H.264 encoder and (through audio.h) the AAC stream.
#pragma once

#include <cstdint>

#include "common/av_owners.h"
#include "common/status.h"
#include "io/output_file.h"
#include "jobs/stabilize_options.h"
#include "render/kept_streams.h"
#include "render/picture_format.h"
#include "render/timing.h"
#include "render/video_codec.h"

// What the output side hands to the render loop. Members go in reverse
// order: the other streams' encoders, the video encoder, the container,
// then the file it writes.
struct OutputSide {
  const CancelFlag* cancel = nullptr;  // set by the caller: ends the waits for a pipe's reader
  OutputFile file;
  OutputPtr output;
  CodecContextPtr video_encoder;
  AVStream* video_stream = nullptr;
  VideoTiming timing{};
  KeptStreams kept;  // every stream beside the video, and what could not be kept
  // The output file was opened (a partial file created beside the output's
  // place, or a device or pipe opened); set even when a later step fails.
  bool file_opened = false;
};

// Short format name from the text after the path's last '.'.
const char* output_format_name(const char* path);

// Refuses an output whose container (by the path's extension) cannot hold
// video of `codec`, before anything is read, naming both and the
// containers that can: "%s (%s) cannot hold %s video: use %s", e.g. "WebM
// (.webm) cannot hold H.264 video: use .mp4, .mov, .m4v, .mkv, .avi or .ts".
Status check_output_container(const char* path, VideoCodec codec = CODEC_H264);

// Target bit rate from the container's rate, or from W x H x fps.
int64_t output_bit_rate(int64_t container_bit_rate, int width, int height, double fps);

struct OutputRequest {
  const char* path = nullptr;
  const AVFormatContext* input = nullptr;
  int video_index = -1;
  PictureFormat pictures{};  // what the encoder is given: size, pixels and colour
  double fps = 0;            // the pass's rate, for the bit-rate rule
  StreamRules streams{};     // which of the input's other streams to keep, and how
  VideoCodec codec = CODEC_H264;
  EncoderControls controls{};
  bool replace = true;  // false: a file at the output's path is never replaced
};

EncoderControls encoder_controls(const StabilizeOptions& options);

// Builds encoder, container, streams, file and header (see OutputFile for
// where the file goes). The input's video stream lends its timing, display
// matrix, tags and disposition to the output's; the container's tags and
// chapters are copied; the other streams follow the stream plan. On
// failure everything the step made is released again.
Status open_output(const OutputRequest& request, OutputSide& out);
