// Opening an input and choosing its first video and first audio stream.
#pragma once

#include "common/av_owners.h"
#include "common/status.h"

// On success `input` holds the open demuxer with its stream information
// read, `video_index` a video stream and `audio_index` an audio stream or
// -1. On failure nothing is left open and the status carries "open input:
// %s", "no stream info" or "no video stream".
Status open_input(const char* path, InputPtr* input, int* video_index, int* audio_index);
