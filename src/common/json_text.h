// Strings in the JSON the library writes: the replies and the settings file.
// Paths are the caller's bytes and need not be UTF-8. Valid UTF-8 is written
// as it is; `"` and `\` get a backslash; control characters and every byte
// that is not part of valid UTF-8 become \u00XX with the byte's value. So
// every document is valid UTF-8 JSON, and the library's own settings scan,
// which maps \u0080..\u00ff back to the byte, gives back the exact bytes.
#pragma once

#include <cstddef>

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
