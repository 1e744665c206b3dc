// Opening an input and choosing its first video and first audio stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/av_owners.h"
#include "common/status.h"
#include "io/media_io.h"

// Where a job's media comes from: a local file, or bytes in memory (the
// media fuzz target feeds the passes this way).
struct MediaSource {
  const char* path = nullptr;
  const uint8_t* data = nullptr;  // when set, read instead of the file
  size_t size = 0;
  // A regular file only, never a pipe or a device: for callers that cannot
  // cancel a wait.
  bool regular_only = false;
};

// The demuxer alone, opened through `io` (which must outlive it) with no
// stream information read yet: what open_input and the probe share. On
// failure nothing is left open and the status carries "open input: %s" or
// "oom".
Status open_demuxer(const MediaSource& source, const CancelFlag* cancel, MediaIo* io,
                    InputPtr* input);

// On success `input` holds the open demuxer with its stream information
// read, reading through `io` (which must outlive it), `video_index` a video
// stream and `audio_index` an audio stream or -1. The file is opened as a
// local file only, and no file that it names is opened (see MediaIo);
// `cancel` (may be null) ends every wait for it. On failure nothing is
// left open and the status carries "open input: %s", "no stream info",
// "no video stream" or "oom", or is a cancellation when a cancel request
// cut the opening short.
Status open_input(const MediaSource& source, const CancelFlag* cancel, MediaIo* io, InputPtr* input,
                  int* video_index, int* audio_index);
