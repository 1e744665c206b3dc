// The output container, the H.264 encoder and (through audio.h) the AAC stream.
#pragma once

#include <cstdint>

#include "common/av_owners.h"
#include "render/audio.h"

struct Session;

// What the output side hands to the render loop.
struct OutputSide {
  CodecContextPtr video_encoder;
  OutputPtr output;
  AVStream* video_stream = nullptr;
  AudioOutput audio;
};

// Short format name from the text after the path's last '.'.
const char* output_format_name(const char* path);

// Target bit rate from the container's rate, or from W x H x fps.
int64_t output_bit_rate(int64_t container_bit_rate, int width, int height, double fps);

// llround(fps), 30 when below 1.
int output_frame_rate(double fps);

// Builds encoder, container, streams, file and header. On failure the job
// has been failed and everything the step made is released. The input's
// video stream lends its display matrix to the output video stream.
[[nodiscard]] bool open_output(Session* session, AVFormatContext* input, int video_index, int width,
                               int height, double fps, int audio_index, OutputSide& out);
