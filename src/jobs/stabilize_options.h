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

// The video codec of the output.
enum VideoCodec : int32_t {
  CODEC_H264 = 0,
  CODEC_H265 = 1,
  CODEC_AV1 = 2,
  CODEC_VP9 = 3,
};

// The codecs' names in the options and the result, in VideoCodec order.
constexpr const char* kCodecNames[] = {"h264", "h265", "av1", "vp9"};

// How the output's bit depth and chroma follow the input's.
enum PixelFormatRule : int32_t {
  PIXELS_AUTO = 0,    // the input's where the codec allows it; H.264 stays 8-bit 4:2:0
  PIXELS_SOURCE = 1,  // the input's for every codec, H.264 too (High 10, 4:2:2, 4:4:4)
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
  double crf;                // constant quality on libx264's scale 0..51; negative: not given
  char preset[kPresetSize];  // libx264 preset name, mapped onto the other encoders' speeds
  int64_t bit_rate;          // bit/s; 0: not given
  int32_t audio;             // AudioMode asked for
  int32_t overwrite;     // 1: a finished output replaces what stands at its path; 0: it never does
  int32_t streams;       // StreamSet
  int32_t path;          // PathKind (render/path_planner.h)
  int32_t codec;         // VideoCodec
  int32_t pixel_format;  // PixelFormatRule
};
