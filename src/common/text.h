// Bounded copies into the fixed-size text fields of the records.
#pragma once

#include <cstddef>
#include <cstring>

// A path field holds at most 1023 bytes; a longer path is refused, never cut.
constexpr int kPathSize = 1024;
// A partial output lies beside the file an output path resolves to, whose
// path may be longer than the path the caller gave.
constexpr int kPartPathSize = 4096;

// Copies at most size - 1 bytes of src and always terminates; a null src
// gives an empty text.
inline void copy_text(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

template <size_t N>
inline void copy_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}
