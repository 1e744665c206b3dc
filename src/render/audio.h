// Audio carry-over: an input audio stream re-encoded as AAC (Opus in WebM) stereo.
#pragma once

#include <cstdint>

#include "common/av_owners.h"
#include "common/status.h"
#include "jobs/stabilize_options.h"
#include "render/packet_writer.h"

// An output audio stream and how it is filled: re-encoded through the AAC
// or Opus encoder, or copied (no encoder). Audio is carried when the stream exists.
struct AudioOutput {
  CodecContextPtr encoder;
  AVStream* stream = nullptr;
  AudioMode mode = AUDIO_NONE;

  bool carried() const { return stream != nullptr; }
};

// Adds the encoder of `codec` (AAC, or Opus at 48 kHz) and an output stream
// into `out`, or leaves the output without them (an empty record) where the
// encoder cannot take the input's sound. The one failure: "oom".
Status open_audio_output(AVFormatContext* output, const AVCodecParameters* input_params,
                         AVCodecID codec, AudioOutput* out);

// The decoding side of the audio and the buffers that regroup converted
// samples into whole encoder frames. Owned by the stabilize worker.
//
// Times are counted in samples at the encoder's rate on the input's own
// axis; an output stamp is such a time less the origin, the video's start.
// Within a continuous run samples follow each other; a gap in the input's
// stamps is filled with silence, a long one starts a new run. Samples
// before the origin are cut and a later start is led in by silence, so the
// audio of every container starts with the picture.
struct AudioCarry {
  AVCodecContext* encoder = nullptr;  // owned by AudioOutput
  AVFormatContext* output = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;  // the output packet shared with the video
  PacketGate* gate = nullptr;  // holds the packets until the video's first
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
  int stream_rate = 0;                  // used for frames that report no rate
  AVRational time_base{0, 1};           // of the input stream and its decoded frames
  int64_t origin = AV_NOPTS_VALUE;      // in samples; unset until the first picture
  int64_t fifo_start = AV_NOPTS_VALUE;  // time of the queue's first sample
  bool begun = false;                   // the output's audio has started
  int64_t sent = 0;                     // frames the encoder took

  AudioCarry() = default;
  AudioCarry(const AudioCarry&) = delete;
  AudioCarry& operator=(const AudioCarry&) = delete;
  // Frees the decoder, then the resampler, then the buffers.
  ~AudioCarry();
};

// Opens the decoder and resampler for the input's audio stream. Failures:
// "oom", "adec open failed", "swr init failed"; a missing decoder is no
// failure and leaves `decoder` empty.
Status open_audio_input(const AVStream* input, AudioCarry& audio);

// The video's start (`origin` in `time_base`): what waited for it is cut
// to it and encoded.
void set_audio_origin(AudioCarry& audio, int64_t origin, AVRational time_base);

// Decodes one input packet and encodes what it yields. Both this and the
// drain do nothing where no decoder was found.
void carry_audio_packet(AudioCarry& audio, const AVPacket* packet);

// Drains decoder, resampler, sample queue and encoder. A stream that got no
// sound at all (all of it before the first picture, or none that decodes)
// is filled with `silence_seconds` of silence, the video's play time, so
// that no output declares a stream it never fills.
void drain_audio(AudioCarry& audio, double silence_seconds);
