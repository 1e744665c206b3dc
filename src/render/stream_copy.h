// Streams carried as they were: the input's packets copied into an output
// stream, stamped from the video's start.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/av_owners.h"
#include "render/packet_writer.h"

// What becomes of the packets that lie before the origin, the video's start.
enum class CutRule {
  // Sound: packets cannot be cut, so of those that end at or before it only
  // the last is kept, the pre-roll a decoder needs for the first samples
  // shown with the picture; the container starts it a little early.
  kPreRoll,
  // Subtitles: one that ends by then goes; one that spans it starts at it.
  kClip,
  // Anything else: a packet stamped before it goes.
  kDrop,
};

// A stream with the input stream's parameters and time base, added to
// `output`; null when out of memory.
AVStream* add_copied_stream(AVFormatContext* output, const AVStream* input);

// The copying side of one stream, owned by the stabilize worker.
struct StreamCopy {
  AVFormatContext* output = nullptr;
  AVStream* stream = nullptr;
  PacketGate* gate = nullptr;  // holds the packets until the video's first
  CutRule rule = CutRule::kDrop;
  AVRational time_base{0, 1};  // of the input stream
  int64_t origin = AV_NOPTS_VALUE;
  std::deque<PacketPtr> waiting;  // read before the origin was known
  PacketPtr held;                 // the last packet that ends before the origin
  bool holding = false;
  PacketPtr work;                     // the packet being written
  int64_t next_pts = AV_NOPTS_VALUE;  // where the last packet written ended, input time base
  int64_t last_dts = AV_NOPTS_VALUE;  // the last dts written, output time base
  int64_t written = 0;                // packets given to the muxer
  // Text subtitles in another text format: each packet's text decoded and
  // encoded again (both owned by the output side); its timing stays.
  AVCodecContext* text_decoder = nullptr;
  AVCodecContext* text_encoder = nullptr;
  std::vector<uint8_t> text;  // the encoder's output, sized once
};

// Sets up the copy from `input` into `stream` of `output`, with the text
// re-encoded when `text_decoder` and `text_encoder` are given; false when
// out of memory.
[[nodiscard]] bool open_stream_copy(const AVStream* input, AVFormatContext* output,
                                    AVStream* stream, CutRule rule, StreamCopy& copy,
                                    AVCodecContext* text_decoder = nullptr,
                                    AVCodecContext* text_encoder = nullptr);

// Copies one input packet, or keeps it until the origin is known.
void copy_packet(StreamCopy& copy, const AVPacket* packet);

// The video's start (`origin` in `time_base`); what waited is written.
void set_copy_origin(StreamCopy& copy, int64_t origin, AVRational time_base);

// At the end of the input: a stream of sound that lies wholly before the
// origin still gets its last packet, so that it is not left empty.
void finish_copy(StreamCopy& copy);
