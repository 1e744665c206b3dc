#include "render/packet_writer.h"

#include <new>

namespace {

// Beyond this many held packets (minutes of audio) the gate opens anyway:
// an encoder that delays its first packet that long is no reason to hold
// unbounded memory.
constexpr size_t kMostHeld = 20000;

// Keeps the packet (taking its data) at the end of what the gate holds;
// false when there is no memory for it.
bool hold(PacketGate& gate, AVPacket* packet) {
  PacketPtr kept(av_packet_alloc());
  if (!kept) return false;
  try {
    gate.held.push_back(std::move(kept));
  } catch (const std::bad_alloc&) {
    return false;
  }
  av_packet_move_ref(gate.held.back().get(), packet);
  return true;
}

}  // namespace

bool write_gated(AVFormatContext* output, PacketGate* gate, AVPacket* packet) {
  if (gate && gate->from_zero && packet->pts != AV_NOPTS_VALUE && packet->pts < 0) {
    av_packet_unref(packet);
    return true;
  }
  if (gate && !gate->open) {
    // Out of memory: the packet is lost, as a failed write loses it.
    if (!hold(*gate, packet)) {
      av_packet_unref(packet);
      return false;
    }
    if (gate->held.size() >= kMostHeld) open_gate(output, *gate);
    return true;
  }
  const int written = av_interleaved_write_frame(output, packet);
  av_packet_unref(packet);
  return written >= 0;
}

void open_gate(AVFormatContext* output, PacketGate& gate) {
  gate.open = true;
  // A packet that cannot be written is lost alone, as when written at once.
  for (PacketPtr& packet : gate.held) (void)write_gated(output, nullptr, packet.get());
  gate.held.clear();
}

bool write_one_packet(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      AVPacket* packet, PacketGate* gate) {
  packet->stream_index = stream->index;
  // The duration too: left in the encoder's units it would be read in the
  // stream's.
  av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
  return write_gated(output, gate, packet);
}

bool write_encoded(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                   AVPacket* packet, PacketGate* gate) {
  while (avcodec_receive_packet(encoder, packet) == 0) {
    if (!write_one_packet(encoder, output, stream, packet, gate)) return false;
  }
  return true;
}
