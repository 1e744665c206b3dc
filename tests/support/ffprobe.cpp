/*
 * Runs the ffprobe and ffmpeg command-line tools and turns what they print into plain values. The
 * probe parses the JSON report strictly and copies each stream, the file's tags and the chapters
 * into structs that no longer depend on the document. Fields that are missing fall back to
 * defaults, so only a failed command or an unusable report makes the probe itself fail. The decode
 * check does no parsing and returns the tool's messages as they are.
 */
#include "support/ffprobe.h"

#include <strings.h>

#include "support/render_job.h"
#include "support/strict_json.h"

namespace {

std::string lookup(const std::vector<std::pair<std::string, std::string>>& tags,
                   const std::string& key) {
  // The first match wins when a key occurs twice. The caller cannot tell a tag with an empty value
  // from an absent one.
  for (const auto& [k, v] : tags)
    if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
  return "";
}

std::vector<std::pair<std::string, std::string>> tags_of(const rapidjson::Value& object) {
  std::vector<std::pair<std::string, std::string>> tags;
  const auto it = object.FindMember("tags");
  if (it == object.MemberEnd() || !it->value.IsObject()) return tags;
  for (const auto& m : it->value.GetObject()) {
    if (m.value.IsString()) tags.emplace_back(m.name.GetString(), m.value.GetString());
  }
  return tags;
}

int int_member(const rapidjson::Value& object, const char* key) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return 0;
  if (it->value.IsInt()) return it->value.GetInt();
  // Numbers may also arrive as JSON strings: "48000" gives 48000. Text that does not start with a
  // number gives 0, the same as a missing member.
  if (it->value.IsString()) return std::atoi(it->value.GetString());
  return 0;
}

std::string colour_member(const rapidjson::Value& object, const char* key) {
  const std::string value = string_member(object, key);
  return value.empty() ? "unknown" : value;
}

}  // namespace

std::string ProbedStream::tag(const std::string& key) const { return lookup(tags, key); }

int ProbedStream::flag(const std::string& name) const {
  for (const auto& [k, v] : disposition)
    if (k == name) return v;
  return -1;
}
std::string Probed::tag(const std::string& key) const { return lookup(tags, key); }

// The pointers lead into `streams`, so they hold only while this Probed lives and its vector is
// not changed.
std::vector<const ProbedStream*> Probed::of_type(const std::string& type) const {
  std::vector<const ProbedStream*> found;
  for (const ProbedStream& s : streams)
    if (s.type == type) found.push_back(&s);
  return found;
}

Probed ffprobe(const std::string& path, bool count_packets) {
  Probed p;
  int status = 0;
  const std::string text = command_output(std::string("ffprobe -v error -of json -show_format ") +
                                              (count_packets ? "-count_packets " : "") +
                                              "-show_streams -show_chapters '" + path + "' 2>&1",
                                          &status);
  rapidjson::Document doc;
  // The command sends stderr into the same text, so after a failure `error` carries the tool's
  // message. A warning mixed into the JSON would make the strict parse fail too.
  if (status != 0 || !parse_strict(text, &doc) || !doc.IsObject()) {
    p.error = text;
    return p;
  }
  // Const throughout: a non-const and a const member iterator compared in
  // C++20 make an ambiguous reversed operator for clang.
  const rapidjson::Value& root = doc;
  if (const auto s = root.FindMember("streams"); s != root.MemberEnd() && s->value.IsArray()) {
    for (const auto& v : s->value.GetArray()) {
      ProbedStream st;
      st.type = string_member(v, "codec_type");
      st.codec = string_member(v, "codec_name");
      st.width = int_member(v, "width");
      st.height = int_member(v, "height");
      st.pix_fmt = string_member(v, "pix_fmt");
      st.profile = string_member(v, "profile");
      st.color_range = colour_member(v, "color_range");
      st.color_space = colour_member(v, "color_space");
      st.color_transfer = colour_member(v, "color_transfer");
      st.color_primaries = colour_member(v, "color_primaries");
      st.chroma_location = colour_member(v, "chroma_location");
      st.sample_rate = int_member(v, "sample_rate");
      st.channels = int_member(v, "channels");
      st.start_time = std::atof(string_member(v, "start_time").c_str());
      // Without counting, the field keeps its -1, which tells "not counted" from a stream with 0
      // packets.
      if (count_packets) st.packets = int_member(v, "nb_read_packets");
      st.tags = tags_of(v);
      if (const auto d = v.FindMember("disposition"); d != v.MemberEnd() && d->value.IsObject()) {
        for (const auto& m : d->value.GetObject())
          if (m.value.IsInt()) st.disposition.emplace_back(m.name.GetString(), m.value.GetInt());
      }
      p.streams.push_back(std::move(st));
    }
  }
  if (const auto f = root.FindMember("format"); f != root.MemberEnd() && f->value.IsObject())
    p.tags = tags_of(f->value);
  if (const auto c = root.FindMember("chapters"); c != root.MemberEnd() && c->value.IsArray()) {
    for (const auto& v : c->value.GetArray()) {
      ProbedChapter ch;
      ch.start = std::atof(string_member(v, "start_time").c_str());
      ch.end = std::atof(string_member(v, "end_time").c_str());
      ch.title = lookup(tags_of(v), "title");
      p.chapters.push_back(ch);
    }
  }
  // Set last: a report without streams or chapters still counts as ok, with those lists empty.
  p.ok = true;
  return p;
}

std::string decode_errors_of_all_streams(const std::string& path) {
  int status = 0;
  // Subtitles and data have no decoder behind the null output: they are
  // passed through, every other stream is decoded.
  std::string errors =
      command_output("ffmpeg -nostdin -v error -i '" + path +
                         "' -map 0 -c:s copy -c:d copy -enc_time_base:v -1 -f null - 2>&1",
                     &status);
  // An empty result means success to the caller, so a silent failure needs some text.
  if (status != 0 && errors.empty()) errors = "ffmpeg failed";
  return errors;
}
