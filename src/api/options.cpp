#include "api/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/c_locale.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "render/path_planner.h"

namespace {

// Strings are read as JsonBytes: a byte of a path that is no UTF-8 comes
// as \u0080..\u00ff in every document the library writes, so a name it
// reported and is handed back names the same file.
using Document = rapidjson::GenericDocument<JsonBytes>;
using Value = Document::ValueType;

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Writes `text` over a number's place, padded with spaces (which JSON
// allows after a value).
void overwrite(std::string& json, size_t at, size_t length, const char* text) {
  const size_t n = strlen(text);
  json.replace(at, length, text);
  json.insert(at + n, length - n, ' ');
}

// A number too large for a double is valid JSON, but the reader refuses it.
// Every number outside a string that the C library's strtod cannot hold is
// written as 2e308, which the reader takes as an infinity and parse_document
// as "not given"; a zero with a huge exponent, and a number of more digits
// than any double needs, which the reader also refuses, become their values.
// A number's text is never shorter than what replaces it.
std::string with_numbers_in_range(const char* json, size_t length) {
  constexpr size_t kLongestPlainNumber = 300;
  std::string text(json, length);
  CLocaleScope c_numbers;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!(c == '-' || (c >= '0' && c <= '9'))) continue;
    size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    const std::string number = text.substr(i, end - i);
    const double value = strtod(number.c_str(), nullptr);
    const bool has_exponent = number.find_first_of("eE") != std::string::npos;
    if (std::isinf(value)) {
      overwrite(text, i, number.size(), value < 0 ? "-2e308" : "2e308");
    } else if ((has_exponent && value == 0.0) || number.size() > kLongestPlainNumber) {
      char plain[32];
      snprintf(plain, sizeof plain, "%.17g", value);
      if (strlen(plain) <= number.size()) overwrite(text, i, number.size(), plain);
    }
    i = end - 1;
  }
  return text;
}

// Parses the options text into `doc`; false when it is not one JSON
// document. Iterative parsing: deeply nested input must not exhaust the
// stack. The length bounds the reader: a UTF-8 sequence cut off by the
// terminator would otherwise make the encoding check read past the text.
bool parse_document(const char* json, Document& doc) {
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  const std::string text = with_numbers_in_range(json, strlen(json));
  doc.Parse<kFlags, JsonBytes>(text.data(), text.size());
  if (doc.HasParseError()) return false;
  if (!doc.IsObject()) return true;
  // A number beyond the range of a double counts as not given: as though
  // its member were not there, so a later member of the same name is the
  // first.
  for (rapidjson::SizeType i = 0; i < doc.MemberCount();) {
    const auto member = doc.MemberBegin() + i;
    if (member->value.IsDouble() && std::isinf(member->value.GetDouble()))
      doc.EraseMember(member);
    else
      ++i;
  }
  return true;
}

// The first member whose key has the same bytes; later duplicates never count.
const Value* first_member(const Value& root, const char* key) {
  const auto it = root.FindMember(key);
  return it == root.MemberEnd() ? nullptr : &it->value;
}

// 32-bit flag from a boolean or a number truncated toward zero; anything else is off.
int32_t flag_of(const Value& v) {
  if (v.IsBool()) return v.GetBool() ? 1 : 0;
  if (v.IsInt64()) return v.GetInt64() != 0;
  if (v.IsUint64()) return v.GetUint64() != 0;
  if (v.IsNumber()) return std::trunc(v.GetDouble()) != 0.0;
  return 0;
}

// Number plus 0.5, truncated, limited to 0..10 before any conversion to int.
int32_t strength_of(const Value& v) {
  if (!v.IsNumber()) return 0;
  const double rounded = std::trunc(v.GetDouble() + 0.5);
  if (!(rounded > 0.0)) return 0;
  if (rounded > 10.0) return 10;
  return static_cast<int32_t>(rounded);
}

// ASCII letters only, whatever locale the host has set.
bool equals_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool is_text(const Value& v) { return v.IsString() && v.GetStringLength() > 0; }

// libx264's constant quality scale; the encoder takes fractions too.
constexpr double kMinCrf = 0.0;
constexpr double kMaxCrf = 51.0;
// libx264 counts in kbit/s, so 1000 bit/s is the least it can aim at; the
// upper limit lies beyond every H.264 level.
constexpr double kMinBitRate = 1000.0;
constexpr double kMaxBitRate = 2'000'000'000.0;

constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};

// A number on the scale, else "not given" (-1).
double crf_of(const Value& v) {
  if (!v.IsNumber()) return -1.0;
  const double crf = v.GetDouble();
  return crf >= kMinCrf && crf <= kMaxCrf ? crf : -1.0;
}

// Whole bits per second within the limits, else "not given" (0).
int64_t bit_rate_of(const Value& v) {
  if (!v.IsNumber()) return 0;
  const double rate = v.GetDouble();
  return rate >= kMinBitRate && rate <= kMaxBitRate ? std::llround(rate) : 0;
}

// One of libx264's names, in its own spelling; anything else: the default.
const char* preset_of(const Value& v) {
  if (v.IsString()) {
    for (const char* name : kPresets)
      if (equals_ignoring_case(v.GetString(), name)) return name;
  }
  return kDefaultPreset;
}

// "aac", "copy" or "none"; anything else: the default, AAC.
int32_t audio_of(const Value& v) {
  if (v.IsString()) {
    if (equals_ignoring_case(v.GetString(), "copy")) return AUDIO_COPY;
    if (equals_ignoring_case(v.GetString(), "none")) return AUDIO_NONE;
  }
  return AUDIO_AAC;
}

// "first" keeps the first audio stream alone; anything else: every stream.
int32_t streams_of(const Value& v) {
  return v.IsString() && equals_ignoring_case(v.GetString(), "first") ? STREAMS_FIRST : STREAMS_ALL;
}

// "optimal" or "average"; anything else: the default, the average.
int32_t path_of(const Value& v) {
  if (v.IsString() && equals_ignoring_case(v.GetString(), "optimal")) return PATH_OPTIMAL;
  return PATH_AVERAGE;
}

// "h265", "av1" or "vp9"; anything else: the default, H.264.
int32_t codec_of(const Value& v) {
  if (v.IsString()) {
    for (int32_t c = CODEC_H264; c <= CODEC_VP9; ++c)
      if (equals_ignoring_case(v.GetString(), kCodecNames[c])) return c;
  }
  return CODEC_H264;
}

// "source" keeps the input's pixels for H.264 too; anything else: the default.
int32_t pixel_format_of(const Value& v) {
  return v.IsString() && equals_ignoring_case(v.GetString(), "source") ? PIXELS_SOURCE
                                                                       : PIXELS_AUTO;
}

// A path member copied whole, or the reason it cannot be.
Status copy_path(const Value& v, const char* key, char (&out)[kPathSize]) {
  if (v.GetStringLength() >= kPathSize) return Status::failure("%s path too long", key);
  if (strlen(v.GetString()) != v.GetStringLength())
    return Status::failure("%s path holds a NUL byte", key);
  copy_text(out, v.GetString());
  return Status();
}

}  // namespace

void default_options(StabilizeOptions* out) {
  memset(out, 0, sizeof *out);
  copy_text(out->mode, "smooth");
  out->strength = 5;
  out->crop_max = 0;
  out->sharpen = 1;
  out->keep_audio = 1;
  out->crf = -1.0;
  copy_text(out->preset, kDefaultPreset);
  out->bit_rate = 0;
  out->audio = AUDIO_AAC;
  out->overwrite = 1;
  out->streams = STREAMS_ALL;
  out->path = PATH_AVERAGE;
  out->codec = CODEC_H264;
  out->pixel_format = PIXELS_AUTO;
}

Status parse_options(const char* json, StabilizeOptions* out) {
  default_options(out);
  if (!json || !*json) return Status();

  Document doc;
  if (!parse_document(json, doc)) return Status::failure("bad options_json");
  if (!doc.IsObject()) return Status();

  if (const Value* v = first_member(doc, "mode"); v && is_text(*v))
    copy_text(out->mode, equals_ignoring_case(v->GetString(), "optical") ? "optical" : "smooth");
  if (const Value* v = first_member(doc, "strength")) out->strength = strength_of(*v);
  if (const Value* v = first_member(doc, "crop"))
    out->crop_max = v->IsString() && equals_ignoring_case(v->GetString(), "max");
  if (const Value* v = first_member(doc, "sharpen")) out->sharpen = flag_of(*v);
  if (const Value* v = first_member(doc, "keep_audio")) out->keep_audio = flag_of(*v);
  if (const Value* v = first_member(doc, "transforms"); v && is_text(*v)) {
    if (Status copied = copy_path(*v, "transforms", out->transforms); !copied.ok()) return copied;
  }
  if (const Value* v = first_member(doc, "settings"); v && is_text(*v)) {
    if (Status copied = copy_path(*v, "settings", out->settings); !copied.ok()) return copied;
  }
  if (const Value* v = first_member(doc, "crf")) out->crf = crf_of(*v);
  if (const Value* v = first_member(doc, "preset")) copy_text(out->preset, preset_of(*v));
  if (const Value* v = first_member(doc, "bitrate")) out->bit_rate = bit_rate_of(*v);
  if (const Value* v = first_member(doc, "audio")) out->audio = audio_of(*v);
  if (const Value* v = first_member(doc, "overwrite")) out->overwrite = flag_of(*v);
  if (const Value* v = first_member(doc, "streams")) out->streams = streams_of(*v);
  if (const Value* v = first_member(doc, "path")) out->path = path_of(*v);
  if (const Value* v = first_member(doc, "codec")) out->codec = codec_of(*v);
  if (const Value* v = first_member(doc, "pixel_format")) out->pixel_format = pixel_format_of(*v);
  return Status();
}
