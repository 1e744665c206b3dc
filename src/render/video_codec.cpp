#include "render/video_codec.h"

#include <strings.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// libx264's presets, fastest first: the names the options take.
constexpr const char* kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};
constexpr int kPresetCount = static_cast<int>(sizeof kPresets / sizeof kPresets[0]);
constexpr int kDefaultPresetIndex = 4;  // "fast"

// libx264's quality scale, and that of the AV1 and VP9 encoders.
constexpr double kX264WorstCrf = 51.0;
constexpr double kQuantizerWorstCrf = 63.0;

struct CodecEntry {
  VideoCodec codec;
  const char* label;
  AVCodecID id;
  const char* encoder;
};

// AV1 from libaom: in its real-time usage it matched SVT-AV1's fastest
// preset in PSNR and SSIM at half the CPU time on 720p footage, and it
// alone makes 4:2:2, 4:4:4 and lossless AV1 (SVT-AV1 also writes its
// banner to the host's stderr).
constexpr CodecEntry kCodecs[] = {
    {CODEC_H264, "H.264", AV_CODEC_ID_H264, "libx264"},
    {CODEC_H265, "H.265", AV_CODEC_ID_HEVC, "libx265"},
    {CODEC_AV1, "AV1", AV_CODEC_ID_AV1, "libaom-av1"},
    {CODEC_VP9, "VP9", AV_CODEC_ID_VP9, "libvpx-vp9"},
};

const CodecEntry& entry_of(VideoCodec codec) {
  for (const CodecEntry& e : kCodecs)
    if (e.codec == codec) return e;
  return kCodecs[0];
}

bool takes_pixels(const AVCodec* encoder, AVPixelFormat pixels) {
  // An encoder that lists no formats takes none of ours.
  if (!encoder->pix_fmts) return false;
  for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == pixels) return true;
  return false;
}

int preset_index(const char* preset) {
  for (int i = 0; i < kPresetCount; ++i)
    if (preset && strcasecmp(preset, kPresets[i]) == 0) return i;
  return kDefaultPresetIndex;
}

// The speed settings whose encoding time per frame comes nearest to that of
// libx264's preset of the same place, measured on 720p footage.
// libaom's cpu-used in its real-time usage (6 to 8); its good-quality usage
// is ten times slower than the slowest of those, near x264's placebo alone.
constexpr int kAomSpeeds[kPresetCount] = {8, 8, 8, 7, 7, 7, 6, 6, 6, 6};
constexpr int kAomGoodFrom = 9;  // the preset index from which libaom runs "good"
// libvpx-vp9's cpu-used in its real-time mode up to "slow", then in its
// good-quality mode (where it takes 0 to 5).
constexpr int kVp9Speeds[kPresetCount] = {8, 8, 6, 6, 6, 5, 5, 2, 1, 0};
constexpr int kVp9GoodFrom = 7;

bool named(const AVCodecContext* encoder, const char* name) {
  return strcmp(encoder->codec->name, name) == 0;
}

// A private option of an encoder known to have it, with a value in its range.
void set_private(AVCodecContext* encoder, const char* key, int64_t value) {
  (void)av_opt_set_int(encoder->priv_data, key, value, 0);
}

// H.265 shares libx264's scale; AV1's and VP9's quantizer scales run to
// 63, and the same place on them is the same share of the range.
double mapped_crf(VideoCodec codec, double crf) {
  if (codec == CODEC_H264 || codec == CODEC_H265) return crf;
  return std::round(crf * kQuantizerWorstCrf / kX264WorstCrf);
}

}  // namespace

const char* codec_label(VideoCodec codec) { return entry_of(codec).label; }

AVCodecID codec_id_of(VideoCodec codec) { return entry_of(codec).id; }

const char* encoder_name_of(VideoCodec codec) { return entry_of(codec).encoder; }

const AVCodec* encoder_for(VideoCodec codec, AVPixelFormat pixels) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(entry_of(codec).encoder);
  return encoder && takes_pixels(encoder, pixels) ? encoder : nullptr;
}

Status apply_controls(VideoCodec codec, const EncoderControls& controls, int64_t bit_rate,
                      AVCodecContext* encoder, AVDictionary** options) {
  const bool constant_quality = controls.crf >= 0.0;
  const bool lossless = constant_quality && controls.crf == 0.0;
  const int i = preset_index(controls.preset);
  encoder->bit_rate = constant_quality ? 0 : bit_rate;
  const double crf = mapped_crf(codec, controls.crf);
  int set = 0;
  if (named(encoder, "libx264") || named(encoder, "libx265")) {
    set |= av_dict_set(options, "preset", kPresets[i], 0);
    // Set as a number, so no locale can misread its decimal point.
    if (constant_quality) (void)av_opt_set_double(encoder->priv_data, "crf", crf, 0);
    // x265 quantizes even at CRF 0 unless asked for its lossless mode; its
    // log would otherwise write to the host's stderr.
    if (named(encoder, "libx265"))
      set |= av_dict_set(options, "x265-params",
                         lossless ? "log-level=none:lossless=1" : "log-level=none", 0);
  } else if (named(encoder, "libaom-av1")) {
    if (i < kAomGoodFrom) set_private(encoder, "usage", 1);  // AOM_USAGE_REALTIME
    set_private(encoder, "cpu-used", kAomSpeeds[i]);
    set_private(encoder, "row-mt", 1);
    // Quantizer 0 is AV1's lossless mode.
    if (constant_quality) set_private(encoder, "crf", static_cast<int>(crf));
  } else if (named(encoder, "libvpx-vp9")) {
    if (i < kVp9GoodFrom) set_private(encoder, "deadline", 1);  // VPX_DL_REALTIME
    set_private(encoder, "cpu-used", kVp9Speeds[i]);
    set_private(encoder, "row-mt", 1);
    if (constant_quality) set_private(encoder, "crf", static_cast<int>(crf));
    if (lossless) set_private(encoder, "lossless", 1);
  }
  return set < 0 ? Status::out_of_memory() : Status();
}
