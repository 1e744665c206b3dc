/*
 * Builds a media file from already encoded clips, freshly encoded subtitle cues, attachments and
 * chapters, without re-encoding the clips. Streams are declared first, inputs then subtitles then
 * attachments, and that order fixes the output indexes by which stream tags, dispositions and
 * packet-less streams are given. Packets are held in memory beside the time base they were stamped
 * in. Once the metadata is set and the header written, they are sorted by decoding time, rescaled
 * to their stream's time base and handed to the muxer. A failure is passed up as false with a
 * message, and the outer function then removes the output.
 */
#include "support/assemble.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/av_owners.h"

namespace {

// One tick is a millisecond; encode_cue multiplies seconds by 1000 to match, so the two must
// change together.
constexpr AVRational kSubtitleTimeBase = {1, 1000};
// What the text encoders start from: one style, as ASS files have it.
constexpr const char kAssHeader[] =
    "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
    "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\r\n"
    "\r\n[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
    "Text\r\n";

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// With flags 0 a repeated key replaces the earlier value, so the last pair wins.
void set_tags(AVDictionary** dict, const Tags& tags) {
  for (const auto& [key, value] : tags) av_dict_set(dict, key.c_str(), value.c_str(), 0);
}

// Packets of different inputs count in different units until they are written, so each carries its
// own time base for the sort and the rescale.
struct Timed {
  PacketPtr packet;
  AVRational time_base;
};

// One cue encoded by the track's encoder, stamped in milliseconds.
bool encode_cue(AVCodecContext* encoder, const Cue& cue, int index, PacketPtr* out) {
  AVSubtitleRect rect{};
  rect.type = SUBTITLE_ASS;
  // An ASS event as libavcodec passes it: read order, layer, style, name, three margins, effect,
  // text, with no times in it. Cue 0 with text "Hi" gives "0,0,Default,,0,0,0,,Hi"; Default is the
  // style the header defines.
  const std::string event = std::to_string(index) + ",0,Default,,0,0,0,," + cue.text;
  std::vector<char> text(event.begin(), event.end());
  text.push_back('\0');
  rect.ass = text.data();
  AVSubtitleRect* rects[] = {&rect};
  AVSubtitle subtitle{};
  subtitle.num_rects = 1;
  subtitle.rects = rects;
  // Relative to the cue's start: a cue from 1.5 s to 4 s gives 2500.
  subtitle.end_display_time = static_cast<uint32_t>(std::lround((cue.end - cue.start) * 1000));
  std::vector<uint8_t> buffer(1 << 16);
  const int size =
      avcodec_encode_subtitle(encoder, buffer.data(), static_cast<int>(buffer.size()), &subtitle);
  // Zero bytes count as a failure too, so a cue that encodes to nothing stops the assembly.
  if (size <= 0) return false;
  PacketPtr p(av_packet_alloc());
  if (!p || av_new_packet(p.get(), size) < 0) return false;
  memcpy(p->data, buffer.data(), size);
  p->pts = p->dts = std::llround(cue.start * 1000);
  p->duration = std::llround((cue.end - cue.start) * 1000);
  *out = std::move(p);
  return true;
}

class Assembler {
 public:
  Assembler(const std::string& path, const Assembly& a) : path_(path), a_(a) {}

  bool run(std::string* error) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, path_.c_str()) < 0 || !raw)
      return fail(error, "no container for " + path_);
    out_.reset(raw);
    for (const std::string& in : a_.inputs)
      if (!add_input(in, error)) return false;
    for (const SubtitleTrack& t : a_.subtitles)
      if (!add_subtitles(t, error)) return false;
    for (const Attachment& at : a_.attachments)
      if (!add_attachment(at, error)) return false;
    add_chapters();
    set_tags(&out_->metadata, a_.tags);
    // Runs after the subtitle tracks set their own tags, so an entry here replaces a track's value
    // for the same key. Entries past the last stream are ignored.
    for (size_t i = 0; i < a_.stream_tags.size() && i < out_->nb_streams; ++i)
      set_tags(&out_->streams[i]->metadata, a_.stream_tags[i]);
    // A 0 clears the flags copied from the input; a negative value leaves them.
    for (size_t i = 0; i < a_.dispositions.size() && i < out_->nb_streams; ++i)
      if (a_.dispositions[i] >= 0) out_->streams[i]->disposition = a_.dispositions[i];
    if (avio_open(&out_->pb, path_.c_str(), AVIO_FLAG_WRITE) < 0)
      return fail(error, "cannot open " + path_);
    if (avformat_write_header(out_.get(), nullptr) < 0)
      return fail(error, "cannot write the header of " + path_);
    // In time order across the streams, as a muxer wants them.
    std::stable_sort(packets_.begin(), packets_.end(), [](const Timed& x, const Timed& y) {
      // Compares across units: 1500 at 1/1000 equals 45 at 1/30. The stable sort keeps such ties
      // in the order the streams were added.
      return av_compare_ts(x.packet->dts, x.time_base, y.packet->dts, y.time_base) < 0;
    });
    for (Timed& t : packets_) {
      if (std::count(a_.without_packets.begin(), a_.without_packets.end(),
                     t.packet->stream_index) != 0)
        continue;
      AVStream* st = out_->streams[t.packet->stream_index];
      // Read st->time_base here, not earlier: writing the header may have replaced the one set on
      // the stream.
      av_packet_rescale_ts(t.packet.get(), t.time_base, st->time_base);
      if (av_interleaved_write_frame(out_.get(), t.packet.get()) < 0)
        return fail(error, "cannot write a packet to " + path_);
    }
    if (av_write_trailer(out_.get()) < 0) return fail(error, "cannot finish " + path_);
    return true;
  }

 private:
  bool add_input(const std::string& in, std::string* error) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, in.c_str(), nullptr, nullptr) < 0)
      return fail(error, "cannot open " + in);
    InputPtr input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
      return fail(error, "no stream info in " + in);
    const int first = static_cast<int>(out_->nb_streams);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      AVStream* st = avformat_new_stream(out_.get(), nullptr);
      if (!st || avcodec_parameters_copy(st->codecpar, input->streams[i]->codecpar) < 0)
        return fail(error, "oom");
      // The tag belongs to the input's container; 0 lets the output's muxer choose one of its own.
      st->codecpar->codec_tag = 0;
      st->time_base = input->streams[i]->time_base;
      st->avg_frame_rate = input->streams[i]->avg_frame_rate;  // a timecode counts in it
      st->disposition = input->streams[i]->disposition;
    }
    PacketPtr p(av_packet_alloc());
    while (p && av_read_frame(input.get(), p.get()) >= 0) {
      // Must come before the index is shifted, since it looks the stream up in the input.
      const AVRational tb = input->streams[p->stream_index]->time_base;
      if (p->dts == AV_NOPTS_VALUE) p->dts = p->pts;
      // Maps to the output's index: with three streams already there, the input's stream 1 becomes
      // 4.
      p->stream_index += first;
      p->pos = -1;
      PacketPtr kept(av_packet_alloc());
      if (!kept) return fail(error, "oom");
      // Moves the data out and leaves p blank for the next read.
      av_packet_move_ref(kept.get(), p.get());
      packets_.push_back({std::move(kept), tb});
    }
    return true;
  }

  bool add_subtitles(const SubtitleTrack& t, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(t.codec.c_str());
    if (!codec) return fail(error, "no subtitle encoder " + t.codec);
    CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (!encoder) return fail(error, "oom");
    encoder->time_base = kSubtitleTimeBase;
    // One zeroed byte more than is copied, so the text stays terminated while the size below
    // leaves the terminator out. It comes from FFmpeg's allocator because the codec context frees
    // it, and must be set before the encoder opens.
    encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(sizeof kAssHeader));
    if (!encoder->subtitle_header) return fail(error, "oom");
    memcpy(encoder->subtitle_header, kAssHeader, sizeof kAssHeader - 1);
    encoder->subtitle_header_size = sizeof kAssHeader - 1;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0)
      return fail(error, "cannot open " + t.codec);
    AVStream* st = avformat_new_stream(out_.get(), nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, encoder.get()) < 0)
      return fail(error, "oom");
    st->time_base = kSubtitleTimeBase;
    set_tags(&st->metadata, t.tags);
    int index = 0;
    for (const Cue& cue : t.cues) {
      PacketPtr p;
      if (!encode_cue(encoder.get(), cue, index++, &p)) return fail(error, "cannot encode a cue");
      p->stream_index = st->index;
      packets_.push_back({std::move(p), kSubtitleTimeBase});
    }
    return true;
  }

  // The content travels as the stream's extradata, so no packet is queued. The zeroed padding
  // after it is what libavcodec asks of extradata and is not counted in the size.
  bool add_attachment(const Attachment& at, std::string* error) {
    AVStream* st = avformat_new_stream(out_.get(), nullptr);
    if (!st) return fail(error, "oom");
    st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    st->codecpar->codec_id = AV_CODEC_ID_TTF;
    st->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(at.data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!st->codecpar->extradata) return fail(error, "oom");
    memcpy(st->codecpar->extradata, at.data.data(), at.data.size());
    st->codecpar->extradata_size = static_cast<int>(at.data.size());
    av_dict_set(&st->metadata, "filename", at.filename.c_str(), 0);
    av_dict_set(&st->metadata, "mimetype", at.mimetype.c_str(), 0);
    return true;
  }

  void add_chapters() {
    if (a_.chapters.empty()) return;
    out_->chapters = static_cast<AVChapter**>(av_calloc(a_.chapters.size(), sizeof(AVChapter*)));
    if (!out_->chapters) return;
    for (const ChapterMark& m : a_.chapters) {
      auto* c = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
      if (!c) return;
      // Ids count from 0, as nb_chapters rises only once a chapter is filled in.
      c->id = out_->nb_chapters;
      c->time_base = AVRational{1, 1000};
      c->start = std::llround(m.start * 1000);
      c->end = std::llround(m.end * 1000);
      av_dict_set(&c->metadata, "title", m.title.c_str(), 0);
      out_->chapters[out_->nb_chapters++] = c;
    }
  }

  const std::string path_;
  const Assembly& a_;
  OutputPtr out_;
  // Stream indexes here are already the output's; timestamps stay in each entry's time base until
  // written.
  std::vector<Timed> packets_;
};

}  // namespace

// Removing the file here covers all of run's failing returns in one place.
bool assemble_media(const std::string& path, const Assembly& a, std::string* error) {
  Assembler assembler(path, a);
  if (assembler.run(error)) return true;
  std::remove(path.c_str());
  return false;
}
