// The output container, the H.264 encoder and (through audio.h) the AAC stream.
#pragma once

#include <cstdint>

#include "common/av_owners.h"
#include "common/status.h"
#include "render/audio.h"

// What the output side hands to the render loop. Members go in reverse
// order: the audio encoder, the video encoder, then the container.
struct OutputSide {
  OutputPtr output;
  CodecContextPtr video_encoder;
  AVStream* video_stream = nullptr;
  AudioOutput audio;
  // The file at the output path was created or truncated; set even when a
  // later step fails, since the job then owns a partial file.
  bool file_opened = false;
};

// Short format name from the text after the path's last '.'.
const char* output_format_name(const char* path);

// Target bit rate from the container's rate, or from W x H x fps.
int64_t output_bit_rate(int64_t container_bit_rate, int width, int height, double fps);

// llround(fps), 30 when below 1.
int output_frame_rate(double fps);

// Builds encoder, container, streams, file and header for `path`; the
// input's video stream lends its display matrix to the output's, and its
// audio stream (-1: none to carry) becomes stream 1 where it can. On
// failure everything the step made is released again.
Status open_output(const char* path, const AVFormatContext* input, int video_index, int width,
                   int height, double fps, int audio_index, OutputSide& out);
