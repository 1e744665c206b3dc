// What a stabilize job is asked to do: its options document, parsed.
#pragma once

#include <cstdint>

#include "common/text.h"

// What happens to the input's audio; a stabilize job reports the way it took.
enum AudioMode : int32_t {
  AUDIO_NONE = 0,
  AUDIO_AAC = 1,   // decoded and re-encoded as AAC stereo
  AUDIO_COPY = 2,  // the input's packets carried unchanged
};

// Which of the input's streams beside the first video a job keeps.
enum StreamSet : int32_t {
  STREAMS_ALL = 0,    // every audio stream (by the audio rule), subtitles, data, attachments
  STREAMS_FIRST = 1,  // the first audio stream alone
};

constexpr int kPresetSize = 16;
// The libx264 preset of a job whose options name none.
constexpr const char* kDefaultPreset = "fast";

struct StabilizeOptions {
  char mode[16];
  int32_t strength;
  int32_t crop_max;
  int32_t sharpen;
  int32_t keep_audio;
  char transforms[kPathSize];
  char settings[kPathSize];
  // Encoder controls; each one not given leaves the encoder as it was.
  double crf;                // libx264's constant quality 0..51; negative: not given
  char preset[kPresetSize];  // libx264 preset name
  int64_t bit_rate;          // bit/s; 0: not given
  int32_t audio;             // AudioMode asked for
  int32_t overwrite;  // 1: a finished output replaces what stands at its path; 0: it never does
  int32_t streams;    // StreamSet
  int32_t path;       // PathKind (render/path_planner.h)
};
