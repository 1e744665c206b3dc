// The calling thread's last error: the only error channel of the exports.
#pragma once

constexpr int kLastErrorSize = 512;

// The calling thread's buffer, empty at thread start.
char* last_error_buffer();

inline void clear_last_error() { last_error_buffer()[0] = '\0'; }

// Formats into the calling thread's buffer, cut at 511 bytes.
void set_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
