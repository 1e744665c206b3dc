// Writing what an encoder has ready into one stream of the output container.
#pragma once

#include <deque>

#include "common/av_owners.h"

// Packets of one stream held back until another stream has written its
// first. The muxer shifts all streams by what the first packet it sees
// needs to start at zero; were that the audio's (its encoder's priming),
// the video's earlier B-frame stamps would stay negative: AVI then loses
// the gaps between frames, and the other containers complain.
struct PacketGate {
  bool open = false;
  std::deque<PacketPtr> held;
  // AVI cannot start a stream before zero: there the packets stamped
  // before it (the AAC encoder's priming) are dropped. The sound then
  // starts on time, without the first frame's overlap.
  bool from_zero = false;
};

// Writes the packet (taking its data), or holds it while the gate (may be
// null) is closed. False when the write fails.
[[nodiscard]] bool write_gated(AVFormatContext* output, PacketGate* gate, AVPacket* packet);

// Writes what the gate held, in order; later packets pass straight through.
void open_gate(AVFormatContext* output, PacketGate& gate);

// Writes every packet the encoder has ready to the stream; false at the
// first write that fails.
[[nodiscard]] bool write_encoded(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                                 AVPacket* packet, PacketGate* gate = nullptr);

// Writes one packet that the caller already received from the encoder.
[[nodiscard]] bool write_one_packet(AVCodecContext* encoder, AVFormatContext* output,
                                    AVStream* stream, AVPacket* packet, PacketGate* gate = nullptr);
