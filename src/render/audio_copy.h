// Audio carried as it was: the input's packets copied into output stream 1.
#pragma once

#include <cstdint>
#include <deque>

#include "common/av_owners.h"
#include "render/audio.h"

// Stream 1 with the input stream's parameters, when the container takes its
// codec; else an empty record (the caller then re-encodes).
AudioOutput open_audio_copy(AVFormatContext* output, const AVStream* input);

// The copying side, owned by the stabilize worker. Packets are stamped from
// the origin, the video's start, as the re-encoded audio is.
// Packets cannot be cut: of those that end before the origin only the last
// is kept, the pre-roll a decoder needs for the first samples shown with the
// picture; the container then starts it a little before the picture.
struct AudioCopy {
  AVFormatContext* output = nullptr;
  AVStream* stream = nullptr;
  PacketGate* gate = nullptr;  // holds the packets until the video's first
  AVRational time_base{0, 1};  // of the input stream
  int64_t origin = AV_NOPTS_VALUE;
  std::deque<PacketPtr> waiting;  // read before the origin was known
  PacketPtr held;                 // the last packet that ends before the origin
  bool holding = false;
  PacketPtr work;                     // the packet being written
  int64_t next_pts = AV_NOPTS_VALUE;  // where the last packet written ended, input time base
  int64_t last_dts = AV_NOPTS_VALUE;  // the last dts written, output time base
};

// Sets up the copy into `stream` of `output`; false when out of memory.
[[nodiscard]] bool open_audio_copy_input(const AVStream* input, AVFormatContext* output,
                                         AVStream* stream, AudioCopy& copy);

// Copies one input packet, or keeps it until the origin is known.
void copy_audio_packet(AudioCopy& copy, const AVPacket* packet);

// The video's start (`origin` in `time_base`); what waited is written.
void set_copy_origin(AudioCopy& copy, int64_t origin, AVRational time_base);
