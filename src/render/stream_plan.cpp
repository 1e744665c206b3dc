#include "render/stream_plan.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// MPEG-TS keeps no codec table; these are the codecs it gives a stream type.
constexpr AVCodecID kTransportStreamCodecs[] = {
    AV_CODEC_ID_H264,         AV_CODEC_ID_HEVC,      AV_CODEC_ID_MP2,
    AV_CODEC_ID_MP3,          AV_CODEC_ID_AAC,       AV_CODEC_ID_AC3,
    AV_CODEC_ID_EAC3,         AV_CODEC_ID_DTS,       AV_CODEC_ID_DVB_SUBTITLE,
    AV_CODEC_ID_DVB_TELETEXT, AV_CODEC_ID_SMPTE_KLV, AV_CODEC_ID_TIMED_ID3,
};

// The text formats subtitles may be converted to, the container's own first.
constexpr AVCodecID kTextFormats[] = {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_ASS,
                                      AV_CODEC_ID_WEBVTT};

bool is_text_subtitle(AVCodecID codec) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(codec);
  return d && (d->props & AV_CODEC_PROP_TEXT_SUB);
}

// The text format the container takes and a decoder can turn `codec` into.
AVCodecID text_format_for(const AVOutputFormat* format, AVCodecID codec) {
  if (!is_text_subtitle(codec) || !avcodec_find_decoder(codec)) return AV_CODEC_ID_NONE;
  for (AVCodecID text : kTextFormats) {
    if (container_takes(format, text) && avcodec_find_encoder(text)) return text;
  }
  return AV_CODEC_ID_NONE;
}

bool is_matroska(const AVOutputFormat* format) { return strcmp(format->name, "matroska") == 0; }

bool audio_asked_for(const AVStream* st, const StreamRules& rules) {
  if (rules.audio == AUDIO_NONE) return false;
  return rules.streams != STREAMS_FIRST || st->index == rules.first_audio;
}

StreamChoice audio_choice(const AVStream* st, const AVOutputFormat* format,
                          const StreamRules& rules) {
  const AVCodecID codec = st->codecpar->codec_id;
  if (!audio_asked_for(st, rules)) return {st->index, StreamWay::kNotAsked};
  // Packets the container cannot hold, or none at all, are re-encoded instead.
  if (rules.audio == AUDIO_COPY && container_takes(format, codec) &&
      std::count(rules.without_packets.begin(), rules.without_packets.end(), st->index) == 0)
    return {st->index, StreamWay::kCopy, codec};
  // Without a decoder the stream would be declared and never filled.
  if (!avcodec_find_decoder(codec)) return {st->index, StreamWay::kLeftOut};
  // WebM holds no AAC: its sound is Opus.
  const AVCodecID encoded =
      !container_takes(format, AV_CODEC_ID_AAC) && container_takes(format, AV_CODEC_ID_OPUS)
          ? AV_CODEC_ID_OPUS
          : AV_CODEC_ID_AAC;
  return {st->index, StreamWay::kEncodeAudio, encoded};
}

// A QuickTime timecode track whose timecode the video stream's tags carry:
// MP4 and QuickTime make such a track again from the tag, Matroska keeps the
// tag, so it is not a stream of its own to keep.
bool is_timecode_of(const AVStream* st, const AVStream* video) {
  return st->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd') &&
         av_dict_get(video->metadata, "timecode", nullptr, 0);
}

StreamChoice other_choice(const AVStream* st, const AVOutputFormat* format) {
  const AVCodecID codec = st->codecpar->codec_id;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_SUBTITLE: {
      if (container_takes(format, codec)) return {st->index, StreamWay::kCopy, codec};
      const AVCodecID text = text_format_for(format, codec);
      if (text != AV_CODEC_ID_NONE) return {st->index, StreamWay::kConvertText, text};
      return {st->index, StreamWay::kLeftOut};
    }
    case AVMEDIA_TYPE_ATTACHMENT:
      // Matroska alone stores attachments, each under its file name.
      if (is_matroska(format) && av_dict_get(st->metadata, "filename", nullptr, 0))
        return {st->index, StreamWay::kAttach, codec};
      return {st->index, StreamWay::kLeftOut};
    case AVMEDIA_TYPE_DATA:
      if (container_takes(format, codec)) return {st->index, StreamWay::kCopy, codec};
      return {st->index, StreamWay::kLeftOut};
    default:  // a second video stream, or one of no known type
      return {st->index, StreamWay::kLeftOut};
  }
}

}  // namespace

bool container_takes(const AVOutputFormat* format, AVCodecID codec) {
  if (codec == AV_CODEC_ID_NONE) return false;
  const int answer = avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL);
  if (answer >= 0) return answer == 1;
  if (strcmp(format->name, "mpegts") != 0) return false;
  return std::find(std::begin(kTransportStreamCodecs), std::end(kTransportStreamCodecs), codec) !=
         std::end(kTransportStreamCodecs);
}

std::vector<int> audio_to_copy(const AVFormatContext* input, const StreamRules& rules) {
  std::vector<int> copied;
  if (rules.audio != AUDIO_COPY) return copied;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* st = input->streams[i];
    if (st->discard != AVDISCARD_ALL && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        audio_asked_for(st, rules))
      copied.push_back(st->index);
  }
  return copied;
}

std::vector<StreamChoice> plan_streams(const AVFormatContext* input, int video_index,
                                       const AVOutputFormat* format, const StreamRules& rules) {
  std::vector<StreamChoice> plan;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) == video_index) continue;
    const AVStream* st = input->streams[i];
    // A stream the demuxer itself never reads (MP4's chapter text, which
    // the file's chapters carry) would only be declared and left empty.
    if (st->discard == AVDISCARD_ALL) {
      plan.push_back({st->index, StreamWay::kNotAsked});
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      plan.push_back(audio_choice(st, format, rules));
    } else if (rules.streams == STREAMS_FIRST || is_timecode_of(st, input->streams[video_index])) {
      plan.push_back({st->index, StreamWay::kNotAsked});
    } else {
      plan.push_back(other_choice(st, format));
    }
  }
  return plan;
}

void name_left_out(const AVStream* stream, std::string* list) {
  const char* type = av_get_media_type_string(stream->codecpar->codec_type);
  if (!list->empty()) *list += ",";
  *list += std::to_string(stream->index) + ":" + (type ? type : "unknown") + ":" +
           avcodec_get_name(stream->codecpar->codec_id);
}
