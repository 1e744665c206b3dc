/*
 * Builds one carrier for each kept stream that has packets and finds it again through a table
 * indexed by input stream. The order is open, then carry for each packet, with start called once
 * the video's origin is known; packets to copy that arrive earlier wait in their carrier's queue.
 * The carriers hold plain pointers to the encoders, output streams and shared packet, which must
 * outlive them.
 */
#include "render/stream_carriers.h"

#include <new>

namespace {

CutRule cut_rule_of(const AVStream* input) {
  switch (input->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      return CutRule::kPreRoll;
    case AVMEDIA_TYPE_SUBTITLE:
      return CutRule::kClip;
    default:
      return CutRule::kDrop;
  }
}

}  // namespace

Status StreamCarriers::open(const AVFormatContext* input, AVFormatContext* output,
                            KeptStreams& kept, PacketGate* gate, AVPacket* packet) {
  try {
    route_.assign(input->nb_streams, -1);
    carriers_.reserve(kept.streams.size());
    for (KeptStream& k : kept.streams) {
      Carrier c;
      if (k.choice.way == StreamWay::kEncodeAudio) {
        c.audio = std::make_unique<AudioCarry>();
        c.audio->encoder = k.encoder.get();
        c.audio->output = output;
        c.audio->stream = k.stream;
        c.audio->packet = packet;
        c.audio->gate = gate;
        if (Status opened = open_audio_input(k.input, *c.audio); !opened.ok()) return opened;
      } else if (k.choice.way == StreamWay::kCopy || k.choice.way == StreamWay::kConvertText) {
        c.copy = std::make_unique<StreamCopy>();
        // The encoder goes along only with a decoder; without one the packets' bytes are copied
        // unchanged.
        if (!open_stream_copy(k.input, output, k.stream, cut_rule_of(k.input), *c.copy,
                              k.decoder.get(), k.decoder ? k.encoder.get() : nullptr)) {
          return Status::out_of_memory();
        }
        c.copy->gate = gate;
      } else {
        continue;  // an attachment has no packets
      }
      // The index is the size before the push: with streams 1 and 3 kept out of four, and 2 an
      // attachment, route_ ends as -1, 0, -1, 1.
      route_[k.input->index] = static_cast<int>(carriers_.size());
      carriers_.push_back(std::move(c));
    }
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  return Status();
}

void StreamCarriers::start(int64_t origin, AVRational time_base) {
  for (Carrier& c : carriers_) {
    if (c.audio) set_audio_origin(*c.audio, origin, time_base);
    if (c.copy) set_copy_origin(*c.copy, origin, time_base);
  }
}

bool StreamCarriers::carry(const AVPacket* packet) {
  const int index = packet->stream_index;
  // Some demuxers add streams while reading, so an index can lie past the table sized in open.
  if (index < 0 || static_cast<size_t>(index) >= route_.size() || route_[index] < 0) return false;
  Carrier& c = carriers_[route_[index]];
  if (c.audio) carry_audio_packet(*c.audio, packet);
  if (c.copy) copy_packet(*c.copy, packet);
  return true;
}

void StreamCarriers::drain(double video_seconds) {
  for (Carrier& c : carriers_) {
    if (c.audio) drain_audio(*c.audio, video_seconds);
    // Writes something only for a copy still holding a pre-roll packet and with nothing written
    // yet.
    if (c.copy) finish_copy(*c.copy);
  }
}
