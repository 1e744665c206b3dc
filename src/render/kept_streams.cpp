/*
 * Turns a plan of per-stream choices into streams of the output container. The plan is walked in
 * order, and each entry is copied, re-encoded as audio, or converted as text through a decoder and
 * encoder pair. What succeeds is recorded with its input, output stream and codecs; what cannot be
 * kept is named in the left-out list, and the walk goes on. Running out of memory travels as an
 * exception and ends the walk with a status.
 */
#include "render/kept_streams.h"

#include <cstring>
#include <new>

#include "common/quiet_log.h"
#include "common/version.h"
#include "render/audio.h"
#include "render/metadata.h"
#include "render/stream_copy.h"

namespace {

// Null on any failure, which add_one treats as a stream that cannot be kept.
CodecContextPtr open_text_decoder(const AVStream* input) {
  const AVCodec* codec = avcodec_find_decoder(input->codecpar->codec_id);
  if (!codec) return nullptr;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) return nullptr;
  quiet_log(decoder.get());
  if (avcodec_parameters_to_context(decoder.get(), input->codecpar) < 0) return nullptr;
  // Set before the open, so the decoder knows the unit of its packets' timestamps.
  decoder->pkt_timebase = input->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
  return decoder;
}

// The text format's encoder, set up with the styles the decoder read from
// its input (or its own defaults).
CodecContextPtr open_text_encoder(const AVStream* input, AVCodecID format,
                                  const AVCodecContext* decoder) {
  const AVCodec* codec = avcodec_find_encoder(format);
  if (!codec) return nullptr;
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) return nullptr;
  quiet_log(encoder.get());
  encoder->time_base = input->time_base;
  if (decoder->subtitle_header_size > 0) {
    // Freed with the context.
    encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(decoder->subtitle_header_size + 1));
    if (!encoder->subtitle_header) return nullptr;
    // The extra zeroed byte ends the text and is not counted: a 500-byte header takes 501 bytes
    // and is recorded as 500. It must be in place before avcodec_open2, where the encoder reads
    // it.
    memcpy(encoder->subtitle_header, decoder->subtitle_header, decoder->subtitle_header_size);
    encoder->subtitle_header_size = decoder->subtitle_header_size;
  }
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return nullptr;
  return encoder;
}

// Adds one planned stream; false when it turns out it cannot be kept.
// Throws std::bad_alloc when out of memory.
bool add_one(const AVStream* in, const StreamChoice& choice, AVFormatContext* output,
             KeptStreams* kept) {
  KeptStream k;
  k.choice = choice;
  k.input = in;
  std::string encoder;
  switch (choice.way) {
    case StreamWay::kEncodeAudio: {
      AudioOutput audio;
      if (!open_audio_output(output, in->codecpar, choice.codec, &audio).ok())
        throw std::bad_alloc();
      if (!audio.carried()) return false;
      k.stream = audio.stream;
      k.encoder = std::move(audio.encoder);
      encoder = encoder_tag(k.encoder->codec->name);
      break;
    }
    case StreamWay::kConvertText: {
      k.decoder = open_text_decoder(in);
      // Without a decoder the encoder stays null, so one test covers both. Both open before the
      // output stream is made, so a failed conversion leaves no stream behind in the output.
      if (k.decoder) k.encoder = open_text_encoder(in, choice.codec, k.decoder.get());
      if (!k.encoder) return false;
      k.stream = avformat_new_stream(output, nullptr);
      if (!k.stream) throw std::bad_alloc();
      // The output already has the stream here, so a failure ends the whole walk instead of
      // leaving this one out.
      if (avcodec_parameters_from_context(k.stream->codecpar, k.encoder.get()) < 0)
        throw std::bad_alloc();
      k.stream->time_base = in->time_base;
      encoder = encoder_tag(k.encoder->codec->name);
      break;
    }
    case StreamWay::kCopy:
    case StreamWay::kAttach:
      k.stream = add_copied_stream(output, in);
      if (!k.stream) throw std::bad_alloc();
      break;
    case StreamWay::kNotAsked:
    case StreamWay::kLeftOut:
      return false;
  }
  copy_stream_metadata(in, k.stream, encoder.empty() ? nullptr : encoder.c_str());
  kept->streams.push_back(std::move(k));
  return true;
}

}  // namespace

// Audio only, in the order added: a copied track and then an AAC one give "copy,aac".
std::string KeptStreams::audio_ways() const {
  std::string ways;
  for (const KeptStream& k : streams) {
    if (k.input->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (!ways.empty()) ways += ",";
    ways += k.choice.way == StreamWay::kCopy ? "copy" : avcodec_get_name(k.choice.codec);
  }
  return ways;
}

std::string encoder_tag(const char* encoder) {
  return std::string(kEngineName) + " " + kLibraryVersion + " " + encoder;
}

Status add_kept_streams(const AVFormatContext* input, const std::vector<StreamChoice>& plan,
                        AVFormatContext* output, KeptStreams* kept) {
  try {
    for (const StreamChoice& choice : plan) {
      // Skipped without a mention, whereas kLeftOut goes on to add_one, which refuses it, and so
      // gets named.
      if (choice.way == StreamWay::kNotAsked) continue;
      const AVStream* in = input->streams[choice.input_index];
      if (!add_one(in, choice, output, kept)) name_left_out(in, &kept->left_out);
    }
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  return Status();
}
