#include "render/stream_copy.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Packets read before the first picture is decoded: a decoder's delay is a
// few frames, so only a damaged file comes near this.
constexpr size_t kMostWaiting = 4096;
// Room for one subtitle's text in the output format; a longer one is lost.
constexpr size_t kMostSubtitleBytes = 1 << 18;

// Replaces the packet's text with the same text in the output's format,
// keeping its timing; false when it holds none that converts.
bool convert_text(StreamCopy& c, AVPacket* p) {
  AVSubtitle subtitle{};
  int got = 0;
  if (avcodec_decode_subtitle2(c.text_decoder, &subtitle, &got, p) < 0 || !got) return false;
  const int size = avcodec_encode_subtitle(c.text_encoder, c.text.data(),
                                           static_cast<int>(c.text.size()), &subtitle);
  avsubtitle_free(&subtitle);
  if (size <= 0) return false;
  const int64_t pts = p->pts, dts = p->dts, duration = p->duration;
  av_packet_unref(p);
  if (av_new_packet(p, size) < 0) return false;
  memcpy(p->data, c.text.data(), static_cast<size_t>(size));
  p->pts = pts;
  p->dts = dts;
  p->duration = duration;
  return true;
}

// Stamps from the origin in the output's time base, then the write; a packet
// that would not follow the last one is dropped rather than refused.
void write_copied(StreamCopy& c, AVPacket* p) {
  if (p->pts == AV_NOPTS_VALUE) p->pts = p->dts != AV_NOPTS_VALUE ? p->dts : c.next_pts;
  if (p->pts == AV_NOPTS_VALUE) {
    av_packet_unref(p);
    return;
  }
  if (p->dts == AV_NOPTS_VALUE) p->dts = p->pts;
  if (c.text_decoder && !convert_text(c, p)) {
    av_packet_unref(p);
    return;
  }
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
  c.written += 1;
  // A failed write loses this packet only.
  (void)write_gated(c.output, c.gate, p);
}

// Sound: a packet that ends at or before the origin is held back in place of
// the one held before; the one held goes out just ahead of the first packet
// that reaches past the origin.
void pass_sound(StreamCopy& c, AVPacket* p, int64_t start, int64_t end) {
  if (start != AV_NOPTS_VALUE && end <= c.origin) {
    av_packet_unref(c.held.get());
    av_packet_move_ref(c.held.get(), p);
    c.holding = true;
    return;
  }
  if (c.holding) write_copied(c, c.held.get());
  c.holding = false;
  write_copied(c, p);
}

void pass_on(StreamCopy& c, AVPacket* p) {
  const int64_t start = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  const int64_t end = start + std::max<int64_t>(p->duration, 0);
  switch (c.rule) {
    case CutRule::kPreRoll:
      pass_sound(c, p, start, end);
      return;
    case CutRule::kClip:
      if (start != AV_NOPTS_VALUE && start < c.origin) {
        if (end <= c.origin) break;
        p->pts = p->dts = c.origin;
        p->duration = end - c.origin;
      }
      write_copied(c, p);
      return;
    case CutRule::kDrop:
      if (start != AV_NOPTS_VALUE && start < c.origin) break;
      write_copied(c, p);
      return;
  }
  av_packet_unref(p);
}

}  // namespace

AVStream* add_copied_stream(AVFormatContext* output, const AVStream* input) {
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return nullptr;
  if (avcodec_parameters_copy(stream->codecpar, input->codecpar) < 0) return nullptr;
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
  return stream;
}

bool open_stream_copy(const AVStream* input, AVFormatContext* output, AVStream* stream,
                      CutRule rule, StreamCopy& copy, AVCodecContext* text_decoder,
                      AVCodecContext* text_encoder) {
  copy.output = output;
  copy.stream = stream;
  copy.rule = rule;
  copy.time_base = input->time_base;
  copy.text_decoder = text_decoder;
  copy.text_encoder = text_encoder;
  copy.held.reset(av_packet_alloc());
  copy.work.reset(av_packet_alloc());
  try {
    if (text_decoder) copy.text.resize(kMostSubtitleBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return copy.held && copy.work;
}

void copy_packet(StreamCopy& copy, const AVPacket* packet) {
  if (!copy.work) return;
  if (copy.origin == AV_NOPTS_VALUE) {
    // Without memory for it the packet is lost, as a failed write loses it.
    PacketPtr kept(av_packet_alloc());
    if (!kept || av_packet_ref(kept.get(), packet) < 0) return;
    if (copy.waiting.size() >= kMostWaiting) copy.waiting.pop_front();
    try {
      copy.waiting.push_back(std::move(kept));
    } catch (const std::bad_alloc&) {
    }
    return;
  }
  if (av_packet_ref(copy.work.get(), packet) < 0) return;
  pass_on(copy, copy.work.get());
}

void set_copy_origin(StreamCopy& copy, int64_t origin, AVRational time_base) {
  if (!copy.work || copy.origin != AV_NOPTS_VALUE) return;
  copy.origin = av_rescale_q(origin, time_base, copy.time_base);
  for (PacketPtr& packet : copy.waiting) pass_on(copy, packet.get());
  copy.waiting.clear();
}

void finish_copy(StreamCopy& copy) {
  if (copy.written > 0 || !copy.holding) return;
  copy.holding = false;
  write_copied(copy, copy.held.get());
}
