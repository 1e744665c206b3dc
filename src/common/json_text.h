// Strings in the JSON the library writes (the replies and the settings
// file), and their reading back. Paths are the caller's bytes and need not
// be UTF-8. Valid UTF-8 is written as it is; `"` and `\` get a backslash;
// control characters and every byte that is not part of valid UTF-8 become
// \u00XX with the byte's value. So every document is valid UTF-8 JSON, and
// the inverse, which reads \u0080..\u00ff back as the byte, gives back the
// exact bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The most one input byte grows to: \u00XX.
constexpr size_t kJsonBytesPerByte = 6;
// Room for one escaped character and its NUL.
constexpr size_t kJsonPieceSize = 8;

// Length (1 to 4) of the valid UTF-8 sequence that starts at `text`, or 0
// when the byte there starts none (a stray continuation byte, an overlong
// or cut sequence, a surrogate, a code point beyond U+10FFFF).
size_t utf8_sequence_length(const unsigned char* text);

// Writes the JSON form of the next character of `text` (not at its end) into
// `piece` (kJsonPieceSize bytes, NUL-terminated) and returns how many bytes
// of `text` it stands for.
size_t json_escape_next(const char* text, char* piece);

// The JSON form of all of `text` into `out` (`capacity` bytes, room for
// kJsonBytesPerByte per byte and a NUL), cut only at a whole character when
// that is short. Returns the length written.
size_t json_escape(const char* text, char* out, size_t capacity);

// The inverse of json_escape, worked in place: `text` holds one JSON string,
// its quotes included, and a NUL after it. Strict JSON (valid UTF-8, no
// control characters, JSON's escapes only), with \u0080..\u00ff read as the
// byte itself. The bytes (a \u0000 among them gives a NUL) overwrite the
// text from its second byte on; nullopt when it is no such string.
std::optional<std::string_view> json_unescape_in_place(char* text);
