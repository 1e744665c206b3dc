// Audio carry-over: the input's first audio stream re-encoded as AAC stereo.
#pragma once

#include <cstdint>

#include "common/av_owners.h"
#include "common/status.h"

// The AAC encoder and its output stream; audio is carried when both exist.
struct AudioOutput {
  CodecContextPtr encoder;
  AVStream* stream = nullptr;

  bool carried() const { return encoder != nullptr; }
};

// Adds the AAC encoder and output stream 1, or leaves the output without
// audio (an empty record). Never a failure.
AudioOutput open_audio_output(AVFormatContext* output, const AVCodecParameters* input_params);

// The decoding side of the audio and the buffers that regroup converted
// samples into whole encoder frames. Owned by the stabilize worker.
struct AudioCarry {
  AVCodecContext* encoder = nullptr;  // owned by AudioOutput
  AVFormatContext* output = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;  // the output packet shared with the video
  CodecContextPtr decoder;
  ResamplerPtr resampler;
  AudioFifoPtr fifo;
  FramePtr received;                         // decoder output, reused
  FramePtr encoded;                          // one encoder frame, reused
  uint8_t* convert[2] = {nullptr, nullptr};  // converted planes, grown on demand
  int convert_capacity = 0;                  // samples per plane
  // The resampler's current input; re-initialised when decoded frames differ.
  AVChannelLayout in_layout{};
  int in_format = -1;
  int in_rate = 0;
  int stream_rate = 0;   // used for frames that report no rate
  int64_t next_pts = 0;  // in samples, the encoder's time base

  AudioCarry() = default;
  AudioCarry(const AudioCarry&) = delete;
  AudioCarry& operator=(const AudioCarry&) = delete;
  // Frees the decoder, then the resampler, then the buffers.
  ~AudioCarry();
};

// Opens the decoder and resampler for the input's audio stream. Failures:
// "oom", "adec open failed", "swr init failed"; a missing decoder is no
// failure and leaves `decoder` empty.
Status open_audio_input(const AVCodecParameters* params, AudioCarry& audio);

// Decodes one input packet and encodes what it yields.
void carry_audio_packet(AudioCarry& audio, const AVPacket* packet);

// Drains decoder, resampler, sample queue and encoder.
void drain_audio(AudioCarry& audio);
