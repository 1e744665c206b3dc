// Opening an input and choosing its first video and first audio stream.
#pragma once

struct AVFormatContext;

// Returns 0 with the context open, or -3 with the calling thread's last
// error set and nothing left open.
[[nodiscard]] int open_input(const char* path, AVFormatContext** format_context, int* video_index,
                             int* audio_index);
