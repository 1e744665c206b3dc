#include "api/options.h"

#include <cmath>
#include <cstring>

#include "common/text.h"

// RapidJSON 1.1 adds an offset to its still-null parse stack before the
// first allocation (harmless, changed in later releases); keep the
// undefined-behaviour checker from stopping on it.
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#define RAPIDJSON_HAS_STDSTRING 0
#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#ifdef __clang__
#pragma clang attribute pop
#endif

namespace {

using Value = rapidjson::Value;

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
}

Status parse_options(const char* json, StabilizeOptions* out) {
  default_options(out);
  if (!json || !*json) return Status();

  rapidjson::Document doc;
  // Iterative parsing: deeply nested input must not exhaust the stack. The
  // length bounds the reader: a UTF-8 sequence cut off by the terminator
  // would otherwise make the encoding check read past the caller's text.
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  doc.Parse<kFlags>(json, strlen(json));
  if (doc.HasParseError()) return Status::failure("bad options_json");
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
  return Status();
}
