/*
 * Turns arbitrary bytes into the inside of a JSON string and back. Escaping goes character by
 * character: the UTF-8 check decides whether a sequence is copied whole or a single byte becomes
 * an escape. Reading back runs RapidJSON over the caller's own buffer.
 */
#include "common/json_text.h"

#include <cstdio>
#include <cstring>

#include "common/json_reader.h"

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Takes the one string of a document that is nothing else.
class StringOnly : public rapidjson::BaseReaderHandler<JsonBytes, StringOnly> {
 public:
  bool String(const char* text, rapidjson::SizeType length, bool) {
    value = std::string_view(text, length);
    return true;
  }
  bool Default() { return false; }

  std::optional<std::string_view> value;
};

}  // namespace

size_t utf8_sequence_length(const unsigned char* t) {
  const unsigned char c = t[0];
  if (c < 0x80) return 1;
  // The second byte's range rules out overlong forms, surrogates and code
  // points beyond U+10FFFF (RFC 3629).
  unsigned char low = 0x80, high = 0xBF;
  size_t length;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A NUL fails every range, so a sequence cut short by the end of the text is refused before
  // anything past the terminator is read.
  if (t[1] < low || t[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!continuation(t[i])) return 0;
  return length;
}

size_t json_escape_next(const char* text, char* piece) {
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  const unsigned char c = t[0];
  if (c == '"' || c == '\\') {
    piece[0] = '\\';
    piece[1] = static_cast<char>(c);
    piece[2] = '\0';
    return 1;
  }
  const size_t length = utf8_sequence_length(t);
  if (c < 0x20 || length == 0) {
    snprintf(piece, kJsonPieceSize, "\\u%04x", c);
    return 1;
  }
  memcpy(piece, text, length);
  piece[length] = '\0';
  return length;
}

size_t json_escape(const char* text, char* out, size_t capacity) {
  size_t n = 0;
  if (capacity == 0) return 0;
  for (const char* p = text ? text : ""; *p;) {
    char piece[kJsonPieceSize];
    const size_t taken = json_escape_next(p, piece);
    const size_t length = strlen(piece);
    // One byte stays free for the NUL: with capacity 12, a second six-character escape is left
    // out.
    if (n + length >= capacity) break;
    memcpy(out + n, piece, length);
    n += length;
    p += taken;
  }
  out[n] = '\0';
  return n;
}

std::optional<std::string_view> json_unescape_in_place(char* text) {
  // Numbers must be stopped here: read as strings, they would reach the handler's String too.
  if (!text || text[0] != '"') return std::nullopt;
  // Decoding in place allocates nothing: a string's bytes are never longer
  // than its JSON.
  JsonInPlaceStream stream(text);
  StringOnly handler;
  JsonBytesReader reader;
  if (reader.Parse<kJsonInPlaceFlags>(stream, handler).IsError() || stream.invalid)
    return std::nullopt;
  // The view points into `text`, so it lasts no longer than that buffer.
  return handler.value;
}
