#include "render/audio_copy.h"

#include <algorithm>
#include <cstring>

#include "render/packet_writer.h"

namespace {

// Packets read before the first picture is decoded: a decoder's delay is a
// few frames, so only a damaged file comes near this.
constexpr size_t kMostWaiting = 4096;

// MPEG-TS keeps no codec table; these are the codecs it gives a stream type.
constexpr AVCodecID kTransportStreamAudio[] = {AV_CODEC_ID_MP2, AV_CODEC_ID_MP3,  AV_CODEC_ID_AAC,
                                               AV_CODEC_ID_AC3, AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS};

bool container_takes(const AVOutputFormat* format, AVCodecID codec) {
  if (codec == AV_CODEC_ID_NONE) return false;
  const int answer = avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL);
  if (answer >= 0) return answer == 1;
  if (strcmp(format->name, "mpegts") != 0) return false;
  return std::find(std::begin(kTransportStreamAudio), std::end(kTransportStreamAudio), codec) !=
         std::end(kTransportStreamAudio);
}

// Stamps from the origin in the output's time base, then the write; a packet
// that would not follow the last one is dropped rather than refused.
void write_copied(AudioCopy& c, AVPacket* p) {
  if (p->pts == AV_NOPTS_VALUE) p->pts = p->dts != AV_NOPTS_VALUE ? p->dts : c.next_pts;
  if (p->pts == AV_NOPTS_VALUE) {
    av_packet_unref(p);
    return;
  }
  if (p->dts == AV_NOPTS_VALUE) p->dts = p->pts;
  c.next_pts = p->pts + std::max<int64_t>(p->duration, 0);
  p->pts -= c.origin;
  p->dts -= c.origin;
  av_packet_rescale_ts(p, c.time_base, c.stream->time_base);
  if (c.last_dts != AV_NOPTS_VALUE && p->dts <= c.last_dts) {
    av_packet_unref(p);
    return;
  }
  c.last_dts = p->dts;
  p->stream_index = c.stream->index;
  p->pos = -1;
  // A failed write loses this packet only.
  (void)write_gated(c.output, c.gate, p);
}

// With the origin known: a packet that ends at or before it is held back in
// place of the one held before; the one held goes out just ahead of the
// first packet that reaches past the origin.
void pass_on(AudioCopy& c, AVPacket* p) {
  const int64_t start = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  if (start != AV_NOPTS_VALUE && start + std::max<int64_t>(p->duration, 0) <= c.origin) {
    av_packet_unref(c.held.get());
    av_packet_move_ref(c.held.get(), p);
    c.holding = true;
    return;
  }
  if (c.holding) write_copied(c, c.held.get());
  c.holding = false;
  write_copied(c, p);
}

}  // namespace

AudioOutput open_audio_copy(AVFormatContext* output, const AVStream* input) {
  if (!container_takes(output->oformat, input->codecpar->codec_id)) return {};
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return {};
  if (avcodec_parameters_copy(stream->codecpar, input->codecpar) < 0) return {};
  // The tag is the input container's; the output's muxer picks its own.
  stream->codecpar->codec_tag = 0;
  // A container that stores only a channel count leaves the order open;
  // the standard layout for that count lets the output describe it.
  AVChannelLayout& layout = stream->codecpar->ch_layout;
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC && layout.nb_channels > 0) {
    const int channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);
    av_channel_layout_default(&layout, channels);
  }
  stream->time_base = input->time_base;
  return {nullptr, stream, AUDIO_COPY};
}

bool open_audio_copy_input(const AVStream* input, AVFormatContext* output, AVStream* stream,
                           AudioCopy& copy) {
  copy.output = output;
  copy.stream = stream;
  copy.time_base = input->time_base;
  copy.held.reset(av_packet_alloc());
  copy.work.reset(av_packet_alloc());
  return copy.held && copy.work;
}

void copy_audio_packet(AudioCopy& copy, const AVPacket* packet) {
  if (!copy.work) return;
  if (copy.origin == AV_NOPTS_VALUE) {
    PacketPtr kept(av_packet_alloc());
    if (!kept || av_packet_ref(kept.get(), packet) < 0) return;
    if (copy.waiting.size() >= kMostWaiting) copy.waiting.pop_front();
    copy.waiting.push_back(std::move(kept));
    return;
  }
  if (av_packet_ref(copy.work.get(), packet) < 0) return;
  pass_on(copy, copy.work.get());
}

void set_copy_origin(AudioCopy& copy, int64_t origin, AVRational time_base) {
  if (!copy.work || copy.origin != AV_NOPTS_VALUE) return;
  copy.origin = av_rescale_q(origin, time_base, copy.time_base);
  for (PacketPtr& packet : copy.waiting) pass_on(copy, packet.get());
  copy.waiting.clear();
}
