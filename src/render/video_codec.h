// The video codecs an output may have (H.264, H.265, AV1, VP9): the
// encoders that make each, the pixel formats they take, and how the job's
// quality, speed and rate controls land on each encoder's own scale.
#pragma once

#include "common/av_owners.h"
#include "common/status.h"
#include "jobs/stabilize_options.h"

// The codec as people name it ("H.264"), for messages.
const char* codec_label(VideoCodec codec);

AVCodecID codec_id_of(VideoCodec codec);

// The name of the codec's encoder ("libx264").
const char* encoder_name_of(VideoCodec codec);

// The encoder that makes `codec` in pixel format `pixels`; null when the
// FFmpeg build has none or it does not take that format.
const AVCodec* encoder_for(VideoCodec codec, AVPixelFormat pixels);

// How the caller wants the video encoded; what is not given keeps the
// defaults: preset "fast" and the bit-rate rule.
struct EncoderControls {
  double crf = -1.0;  // 0..51 on libx264's scale: constant quality, and no bit-rate target
  const char* preset = kDefaultPreset;  // libx264's name
  int64_t bit_rate = 0;                 // > 0: this target instead of the rule's
};

// Sets the controls on an encoder context of `codec` that is not opened
// yet, as fields, private options and entries of `options` (given to
// avcodec_open2): the constant quality on the encoder's scale (0 lossless
// everywhere), the preset as the nearest speed, or the bit rate `bit_rate`.
// The one failure: "oom".
Status apply_controls(VideoCodec codec, const EncoderControls& controls, int64_t bit_rate,
                      AVCodecContext* encoder, AVDictionary** options);
