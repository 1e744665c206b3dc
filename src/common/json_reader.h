// RapidJSON as the library and its command read JSON: the one way to include
// it, and the encoding that reads the library's own strings back to their
// bytes.
#pragma once

// RapidJSON 1.1 adds an offset to its still-null parse stack before the
// first allocation (harmless, changed in later releases); keep the
// undefined-behaviour checker from stopping on it. The attribute must meet
// RapidJSON's functions alone: a standard function defined before the
// region and met again inside it is an error, so every standard header
// RapidJSON includes comes first, whatever the includer included before.
#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#define RAPIDJSON_HAS_STDSTRING 0
#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#ifdef __clang__
#pragma clang attribute pop
#endif

// UTF-8, except that \u0080..\u00ff stand for the byte itself: the form
// json_escape gives a byte that is not part of valid UTF-8. A reader with
// this as both its source and its target encoding copies (and validates)
// the text between escapes as it stands, and only the escapes go through
// Encode. Into a JsonInPlaceStream a low surrogate without its high one is
// flagged; elsewhere it comes out as its three bytes.
struct JsonBytes : rapidjson::UTF8<char> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned code_point) {
    // RapidJSON 1.1 lets a low surrogate without its high one through.
    if constexpr (requires { os.invalid; }) {
      if (code_point >= 0xDC00 && code_point <= 0xDFFF) os.invalid = true;
    }
    if (code_point >= 0x80 && code_point <= 0xFF) {
      os.Put(static_cast<char>(code_point));
    } else {
      rapidjson::UTF8<char>::Encode(os, code_point);
    }
  }
};

// A NUL-terminated text that the reader decodes where it stands; `invalid`
// tells of an escape that is no character (the reader itself still
// succeeds).
struct JsonInPlaceStream : rapidjson::GenericInsituStringStream<JsonBytes> {
  explicit JsonInPlaceStream(char* text) : GenericInsituStringStream(text) {}
  bool invalid = false;
};

// Read through a local copy, as RapidJSON reads its own in-place stream: its
// in-place numbers count on that.
template <>
struct rapidjson::StreamTraits<JsonInPlaceStream> {
  enum { copyOptimization = 1 };
};

using JsonBytesReader = rapidjson::GenericReader<JsonBytes, JsonBytes>;

// Strict JSON, decoded where it stands: valid UTF-8, nothing but
// whitespace after the value, and no allocation for strings or numbers
// (numbers arrive as their text).
constexpr unsigned kJsonInPlaceFlags = rapidjson::kParseValidateEncodingFlag |
                                       rapidjson::kParseInsituFlag |
                                       rapidjson::kParseNumbersAsStringsFlag;
