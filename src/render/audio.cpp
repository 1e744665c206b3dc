#include "render/audio.h"

#include <algorithm>
#include <cmath>

#include "common/av_status.h"
#include "common/quiet_log.h"
#include "render/packet_writer.h"

namespace {

constexpr int64_t kAudioBitRate = 128'000;
constexpr int kFallbackRate = 44100;
constexpr int kOutChannels = 2;
// AAC's own format; libopus takes interleaved samples.
constexpr AVSampleFormat kAacFormat = AV_SAMPLE_FMT_FLTP;
constexpr AVSampleFormat kOpusFormat = AV_SAMPLE_FMT_FLT;
// Opus runs at 48 kHz whatever the input's rate.
constexpr int kOpusRate = 48000;
// Extra room in each conversion for samples the resampler held back.
constexpr int kConvertSlack = 8;
// Gaps longer than this in the input's stamps are filled with silence, so
// the audio keeps its place; a jitter of up to one encoder frame is not.
// Beyond kLongGapSeconds a new run starts instead of minutes of silence.
constexpr double kLongGapSeconds = 10.0;
// What may wait for the first picture; older samples precede it anyway.
constexpr double kMostWaitingSeconds = 10.0;

// The stream's own layout when it names one, the standard layout for its
// channel count otherwise, stereo when it reports no channels.
void input_layout(const AVChannelLayout& reported, AVChannelLayout* out) {
  if (reported.nb_channels > 0 && reported.order != AV_CHANNEL_ORDER_UNSPEC &&
      av_channel_layout_check(&reported) && av_channel_layout_copy(out, &reported) == 0) {
    return;
  }
  av_channel_layout_default(out, reported.nb_channels > 0 ? reported.nb_channels : 2);
}

AVSampleFormat out_format(const AudioCarry& audio) { return audio.encoder->sample_fmt; }

int frame_size_of(const AVCodecContext* encoder) {
  return encoder->frame_size > 0 ? encoder->frame_size : 1024;
}

// (Re)configures the resampler for the given input; false when it cannot.
bool configure_resampler(AudioCarry& audio, AVChannelLayout& layout, int format, int rate) {
  SwrContext* swr = audio.resampler.release();
  int made = swr_alloc_set_opts2(
      &swr, &audio.encoder->ch_layout, out_format(audio), audio.encoder->sample_rate, &layout,
      static_cast<AVSampleFormat>(format), rate, kQuietLogOffset, nullptr);
  audio.resampler.reset(swr);
  if (made < 0 || !swr) return false;
  av_channel_layout_uninit(&audio.in_layout);
  if (av_channel_layout_copy(&audio.in_layout, &layout) < 0) return false;
  audio.in_format = format;
  audio.in_rate = rate;
  return true;
}

bool ensure_convert_capacity(AudioCarry& audio, int samples) {
  if (samples <= audio.convert_capacity) return true;
  av_freep(&audio.convert[0]);
  audio.convert[1] = nullptr;
  audio.convert_capacity = 0;
  if (av_samples_alloc(audio.convert, nullptr, kOutChannels, samples, out_format(audio), 0) < 0) {
    return false;
  }
  audio.convert_capacity = samples;
  return true;
}

// Converts and queues; the resampler is flushed when `in` is null.
void convert_into_fifo(AudioCarry& audio, const uint8_t** in, int in_samples) {
  int64_t scaled = in_samples > 0 ? static_cast<int64_t>(in_samples) * audio.encoder->sample_rate /
                                        std::max(audio.in_rate, 1)
                                  : 0;
  int cap = static_cast<int>(std::min<int64_t>(scaled + kConvertSlack, INT32_MAX / 4));
  cap = std::max(cap, swr_get_out_samples(audio.resampler.get(), in_samples));
  if (!ensure_convert_capacity(audio, cap)) return;
  for (;;) {
    int m = swr_convert(audio.resampler.get(), audio.convert, cap, in, in_samples);
    if (m <= 0) return;
    if (av_audio_fifo_write(audio.fifo.get(), reinterpret_cast<void**>(audio.convert), m) < m) {
      return;
    }
    // A flush may hold more than one buffer's worth; a conversion never does.
    if (in) return;
  }
}

int64_t queued_of(const AudioCarry& audio) { return av_audio_fifo_size(audio.fifo.get()); }

// Drops the oldest samples of the queue.
void drop_queued(AudioCarry& audio, int64_t samples) {
  samples = std::min(samples, queued_of(audio));
  if (samples <= 0) return;
  (void)av_audio_fifo_drain(audio.fifo.get(), static_cast<int>(samples));  // none beyond the queue
  audio.fifo_start += samples;
}

// Puts `samples` of silence in front of what is queued.
bool prepend_silence(AudioCarry& audio, int64_t samples) {
  const int frame_size = frame_size_of(audio.encoder);
  const int64_t queued = queued_of(audio);
  AudioFifoPtr fresh(av_audio_fifo_alloc(out_format(audio), kOutChannels,
                                         static_cast<int>(samples + queued + frame_size)));
  if (!fresh || !ensure_convert_capacity(audio, frame_size)) return false;
  void** planes = reinterpret_cast<void**>(audio.convert);
  // It checks only its bounds, and the buffer holds a frame.
  (void)av_samples_set_silence(audio.convert, 0, frame_size, kOutChannels, out_format(audio));
  for (int64_t left = samples; left > 0;) {
    const int n = static_cast<int>(std::min<int64_t>(left, frame_size));
    if (av_audio_fifo_write(fresh.get(), planes, n) < n) return false;
    left -= n;
  }
  for (int64_t left = queued; left > 0;) {
    const int n = av_audio_fifo_read(audio.fifo.get(), planes,
                                     static_cast<int>(std::min<int64_t>(left, frame_size)));
    if (n <= 0 || av_audio_fifo_write(fresh.get(), planes, n) < n) return false;
    left -= n;
  }
  audio.fifo = std::move(fresh);
  audio.fifo_start -= samples;
  return true;
}

// Encodes every whole frame in the queue, and with `last` also the short
// remainder. false when the encoder refuses a frame. Until the origin is
// known nothing is encoded, and only the newest samples wait. The output's
// audio starts with the picture in every container: earlier samples are
// cut, a later start is led in by silence.
bool encode_queued(AudioCarry& audio, bool last) {
  const int rate = audio.encoder->sample_rate;
  if (audio.fifo_start == AV_NOPTS_VALUE) return true;  // nothing came yet
  if (audio.origin == AV_NOPTS_VALUE) {
    drop_queued(audio, queued_of(audio) - static_cast<int64_t>(kMostWaitingSeconds * rate));
    return true;
  }
  if (audio.fifo_start < audio.origin) drop_queued(audio, audio.origin - audio.fifo_start);
  if (!audio.begun && audio.fifo_start > audio.origin &&
      audio.fifo_start - audio.origin <= static_cast<int64_t>(kLongGapSeconds * rate)) {
    if (!prepend_silence(audio, audio.fifo_start - audio.origin)) return false;
  }
  audio.begun = true;
  int frame_size = frame_size_of(audio.encoder);
  for (;;) {
    int queued = av_audio_fifo_size(audio.fifo.get());
    if (queued <= 0 || (queued < frame_size && !last)) return true;
    int n = std::min(queued, frame_size);
    AVFrame* frame = audio.encoded.get();
    if (av_frame_make_writable(frame) < 0) return false;
    frame->nb_samples = n;
    if (av_audio_fifo_read(audio.fifo.get(), reinterpret_cast<void**>(frame->data), n) < n) {
      return false;
    }
    frame->pts = audio.fifo_start - audio.origin;
    audio.fifo_start += n;
    if (avcodec_send_frame(audio.encoder, frame) != 0) return false;
    audio.sent += 1;
    // A failed write only ends this frame's packets.
    (void)write_encoded(audio.encoder, audio.output, audio.stream, audio.packet, audio.gate);
  }
}

// Queues `samples` of silence, a frame at a time, encoding as it goes.
bool queue_silence(AudioCarry& audio, int64_t samples) {
  const int frame_size = frame_size_of(audio.encoder);
  if (!ensure_convert_capacity(audio, frame_size)) return false;
  // It checks only its bounds, and the buffer holds a frame.
  (void)av_samples_set_silence(audio.convert, 0, frame_size, kOutChannels, out_format(audio));
  while (samples > 0) {
    const int n = static_cast<int>(std::min<int64_t>(samples, frame_size));
    if (av_audio_fifo_write(audio.fifo.get(), reinterpret_cast<void**>(audio.convert), n) < n) {
      return false;
    }
    samples -= n;
    if (!encode_queued(audio, false)) return false;
  }
  return true;
}

// Places a decoded frame stamped `at` (samples; unset: it follows on) after
// what is queued: the first frame starts the run; a gap is filled with
// silence, or, when long and the queue can be closed, starts a new run.
// Stamps earlier than the queue's end are not followed: the samples go on.
bool place_frame(AudioCarry& audio, int64_t at) {
  if (audio.fifo_start == AV_NOPTS_VALUE) {
    audio.fifo_start = at != AV_NOPTS_VALUE             ? at
                       : audio.origin != AV_NOPTS_VALUE ? audio.origin
                                                        : 0;
    return true;
  }
  if (at == AV_NOPTS_VALUE) return true;
  const int64_t end = audio.fifo_start + queued_of(audio);
  const int64_t gap = at - end;
  if (gap <= frame_size_of(audio.encoder)) return true;
  const int rate = audio.encoder->sample_rate;
  if (gap <= static_cast<int64_t>(kLongGapSeconds * rate)) return queue_silence(audio, gap);
  if (audio.origin == AV_NOPTS_VALUE) return true;
  // Close the run on a whole frame, as the encoder takes no short frame
  // but the last.
  const int frame_size = frame_size_of(audio.encoder);
  const int64_t partial = queued_of(audio) % frame_size;
  if (partial > 0 && !queue_silence(audio, frame_size - partial)) return false;
  if (queued_of(audio) > 0) return true;  // the encoder refused: keep counting
  audio.fifo_start = std::max(at, audio.fifo_start);
  return true;
}

// Converts one decoded frame and encodes what fills whole frames.
bool carry_audio_frame(AudioCarry& audio, const AVFrame* decoded) {
  if (!audio.resampler || decoded->nb_samples <= 0) return true;
  int rate = decoded->sample_rate > 0 ? decoded->sample_rate : audio.stream_rate;
  if (decoded->format != audio.in_format || rate != audio.in_rate ||
      decoded->ch_layout.nb_channels != audio.in_layout.nb_channels) {
    // The stream changed its parameters: let the old set-up give up what
    // it holds, then follow the frames.
    convert_into_fifo(audio, nullptr, 0);
    AVChannelLayout layout{};
    input_layout(decoded->ch_layout, &layout);
    bool ok = configure_resampler(audio, layout, decoded->format, rate) &&
              swr_init(audio.resampler.get()) >= 0;
    av_channel_layout_uninit(&layout);
    if (!ok) {
      audio.in_format = -1;
      return true;
    }
  }
  const int64_t stamp = decoded->best_effort_timestamp;
  const int64_t at =
      stamp == AV_NOPTS_VALUE
          ? AV_NOPTS_VALUE
          : av_rescale_q(stamp, audio.time_base, AVRational{1, audio.encoder->sample_rate});
  if (!place_frame(audio, at)) return false;
  convert_into_fifo(audio, const_cast<const uint8_t**>(decoded->extended_data),
                    decoded->nb_samples);
  return encode_queued(audio, false);
}

}  // namespace

AudioCarry::~AudioCarry() {
  decoder.reset();
  resampler.reset();
  fifo.reset();
  received.reset();
  encoded.reset();
  av_freep(&convert[0]);
  convert[1] = nullptr;
  convert_capacity = 0;
  av_channel_layout_uninit(&in_layout);
}

Status open_audio_output(AVFormatContext* output, const AVCodecParameters* input_params,
                         AVCodecID codec_id, AudioOutput* out) {
  *out = {};
  const bool opus = codec_id == AV_CODEC_ID_OPUS;
  // FFmpeg's own Opus encoder is experimental; libopus is the one to use.
  const AVCodec* codec =
      opus ? avcodec_find_encoder_by_name("libopus") : avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return Status();
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) return Status::out_of_memory();
  int rate = input_params->sample_rate > 0 ? input_params->sample_rate : kFallbackRate;
  if (opus) rate = kOpusRate;
  encoder->codec_id = codec->id;
  encoder->bit_rate = kAudioBitRate;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (av_channel_layout_copy(&encoder->ch_layout, &stereo) < 0) return Status::out_of_memory();
  quiet_log(encoder.get());
  encoder->sample_fmt = opus ? kOpusFormat : kAacFormat;
  encoder->sample_rate = rate;
  encoder->time_base = AVRational{1, rate};
  if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // A rate the encoder does not take ends here: the output simply has no audio.
  if (const int opened = avcodec_open2(encoder.get(), codec, nullptr); opened < 0)
    return opened == AVERROR(ENOMEM) ? Status::out_of_memory() : Status();
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return Status::out_of_memory();
  if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
    return Status::out_of_memory();
  stream->time_base = encoder->time_base;
  *out = {std::move(encoder), stream, AUDIO_AAC};
  return Status();
}

Status open_audio_input(const AVStream* input, AudioCarry& audio) {
  const AVCodecParameters* params = input->codecpar;
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) return Status();
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) return Status::out_of_memory();
  quiet_log(decoder.get());
  if (Status copied =
          av_status(avcodec_parameters_to_context(decoder.get(), params), "adec open failed");
      !copied.ok()) {
    return copied;
  }
  // Decoded frames are stamped in the stream's time base, also where the
  // decoder trims the encoder's leading samples.
  decoder->pkt_timebase = input->time_base;
  audio.time_base = input->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return Status::failure("adec open failed");
  audio.decoder = std::move(decoder);

  AVChannelLayout layout{};
  input_layout(params->ch_layout, &layout);
  int format = params->format >= 0 ? params->format : AV_SAMPLE_FMT_S16P;
  int rate = params->sample_rate > 0 ? params->sample_rate : kFallbackRate;
  audio.stream_rate = rate;
  bool made = configure_resampler(audio, layout, format, rate);
  av_channel_layout_uninit(&layout);
  if (!made) return Status::out_of_memory();
  if (swr_init(audio.resampler.get()) < 0) return Status::failure("swr init failed");

  int frame_size = frame_size_of(audio.encoder);
  audio.fifo.reset(av_audio_fifo_alloc(out_format(audio), kOutChannels, frame_size * 2));
  audio.received.reset(av_frame_alloc());
  audio.encoded.reset(av_frame_alloc());
  if (!audio.fifo || !audio.received || !audio.encoded) return Status::out_of_memory();
  AVFrame* frame = audio.encoded.get();
  frame->format = out_format(audio);
  frame->sample_rate = audio.encoder->sample_rate;
  frame->nb_samples = frame_size;
  if (av_channel_layout_copy(&frame->ch_layout, &audio.encoder->ch_layout) < 0 ||
      av_frame_get_buffer(frame, 0) < 0) {
    return Status::out_of_memory();
  }
  return Status();
}

void set_audio_origin(AudioCarry& audio, int64_t origin, AVRational time_base) {
  if (!audio.encoder || audio.origin != AV_NOPTS_VALUE) return;
  audio.origin = av_rescale_q(origin, time_base, AVRational{1, audio.encoder->sample_rate});
  // The sound's own troubles cost the sound, never the picture: a frame the
  // encoder refuses is lost and the next is tried.
  if (audio.fifo) (void)encode_queued(audio, false);
}

void carry_audio_packet(AudioCarry& audio, const AVPacket* packet) {
  if (!audio.decoder) return;
  if (avcodec_send_packet(audio.decoder.get(), packet) != 0) return;
  AVFrame* frame = audio.received.get();
  while (avcodec_receive_frame(audio.decoder.get(), frame) == 0) {
    (void)carry_audio_frame(audio, frame);  // as above: a lost frame costs only itself
    av_frame_unref(frame);
  }
}

// Silence from the origin for a stream that never got a sample to encode.
void fill_with_silence(AudioCarry& audio, double seconds) {
  if (audio.sent > 0 || audio.origin == AV_NOPTS_VALUE || !audio.fifo) return;
  const int64_t samples = std::max<int64_t>(frame_size_of(audio.encoder),
                                            std::llround(seconds * audio.encoder->sample_rate));
  av_audio_fifo_reset(audio.fifo.get());
  audio.fifo_start = audio.origin;
  if (queue_silence(audio, samples)) (void)encode_queued(audio, true);
}

void drain_audio(AudioCarry& audio, double silence_seconds) {
  if (!audio.decoder) return;
  // Each step of the drain gives what it can; what fails costs the sound's
  // end, never the job.
  (void)avcodec_send_packet(audio.decoder.get(), nullptr);
  AVFrame* frame = audio.received.get();
  bool taken = true;
  while (avcodec_receive_frame(audio.decoder.get(), frame) == 0) {
    taken = carry_audio_frame(audio, frame);
    av_frame_unref(frame);
    if (!taken) break;
  }
  // Without a picture the audio has no place in the output.
  if (taken && audio.resampler && audio.in_format >= 0 && audio.origin != AV_NOPTS_VALUE) {
    convert_into_fifo(audio, nullptr, 0);
    (void)encode_queued(audio, true);
  }
  fill_with_silence(audio, silence_seconds);
  (void)avcodec_send_frame(audio.encoder, nullptr);
  (void)write_encoded(audio.encoder, audio.output, audio.stream, audio.packet, audio.gate);
}
