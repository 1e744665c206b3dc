#include "render/picture_format.h"

#include "render/video_codec.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The render's pixel formats by depth and chroma layout.
struct RenderPixels {
  int depth;
  int log2_w, log2_h;
  AVPixelFormat format;
};
constexpr RenderPixels kRenderPixels[] = {
    {8, 1, 1, AV_PIX_FMT_YUV420P},    {8, 1, 0, AV_PIX_FMT_YUV422P},
    {8, 0, 0, AV_PIX_FMT_YUV444P},    {10, 1, 1, AV_PIX_FMT_YUV420P10},
    {10, 1, 0, AV_PIX_FMT_YUV422P10}, {10, 0, 0, AV_PIX_FMT_YUV444P10},
};
// Deeper samples are kept at this depth, the deepest every codec takes.
constexpr int kDeepSamples = 10;

AVPixelFormat render_pixels(int depth, int log2_w, int log2_h) {
  for (const RenderPixels& r : kRenderPixels)
    if (r.depth == depth && r.log2_w == log2_w && r.log2_h == log2_h) return r.format;
  return AV_PIX_FMT_YUV420P;
}
// From this many rows up RGB pictures take the HD matrix, as encoders and
// players assume for untagged video of that size.
constexpr int kHdRows = 720;

// The full-range pixel formats are their plain formats at full range.
struct FullRangeFormat {
  AVPixelFormat full;
  AVPixelFormat plain;
};
constexpr FullRangeFormat kFullRange[] = {
    {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
    {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
    {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P},
};

PictureFormat described(int width, int height, int format, AVColorRange range,
                        AVColorPrimaries primaries, AVColorTransferCharacteristic transfer,
                        AVColorSpace matrix, AVChromaLocation chroma_location) {
  PictureFormat f{width,  height,         static_cast<AVPixelFormat>(format),
                  range,  primaries,      transfer,
                  matrix, chroma_location};
  for (const FullRangeFormat& j : kFullRange) {
    if (f.pixel_format != j.full) continue;
    f.pixel_format = j.plain;
    if (f.range == AVCOL_RANGE_UNSPECIFIED) f.range = AVCOL_RANGE_JPEG;
  }
  return f;
}

bool is_rgb(const PictureFormat& f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f.pixel_format);
  return (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) || f.matrix == AVCOL_SPC_RGB;
}

bool is_420(const PictureFormat& f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f.pixel_format);
  return d && d->nb_components >= 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 && !is_rgb(f);
}

// The chroma halvings the render keeps of an input's: RGB and layouts of
// full-height chroma (4:4:0) as 4:4:4, 4:1:1 as 4:2:2, anything else (gray,
// 4:1:0) as 4:2:0.
void kept_chroma(const PictureFormat& f, int* log2_w, int* log2_h) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f.pixel_format);
  *log2_w = 1;
  *log2_h = 1;
  if (!d || is_rgb(f)) {
    if (d) *log2_w = *log2_h = 0;
    return;
  }
  if (d->nb_components < 3) return;
  if (d->log2_chroma_h == 0) {
    *log2_w = d->log2_chroma_w == 0 ? 0 : 1;
    *log2_h = 0;
  }
}

int kept_depth(const PictureFormat& f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f.pixel_format);
  return d && d->comp[0].depth > 8 ? kDeepSamples : 8;
}

// The input's samples where the codec takes them, else 4:2:0 of that
// depth, else 8-bit 4:2:0.
AVPixelFormat chosen_pixels(const PictureFormat& input, VideoCodec codec, PixelFormatRule rule) {
  if (codec == CODEC_H264 && rule == PIXELS_AUTO) return AV_PIX_FMT_YUV420P;
  int log2_w = 1, log2_h = 1;
  kept_chroma(input, &log2_w, &log2_h);
  const int depth = kept_depth(input);
  const AVPixelFormat choices[] = {render_pixels(depth, log2_w, log2_h), render_pixels(depth, 1, 1),
                                   AV_PIX_FMT_YUV420P};
  for (AVPixelFormat f : choices)
    if (encoder_for(codec, f)) return f;
  return AV_PIX_FMT_YUV420P;
}

bool same_chroma(const PictureFormat& a, AVPixelFormat b) {
  const AVPixFmtDescriptor* da = av_pix_fmt_desc_get(a.pixel_format);
  const AVPixFmtDescriptor* db = av_pix_fmt_desc_get(b);
  return da && db && !is_rgb(a) && da->nb_components >= 3 &&
         da->log2_chroma_w == db->log2_chroma_w && da->log2_chroma_h == db->log2_chroma_h;
}

// The scaler's table for a matrix; the default (BT.601) where it has none.
const int* coefficients_of(AVColorSpace matrix) {
  const bool known = matrix == AVCOL_SPC_BT709 || matrix == AVCOL_SPC_FCC ||
                     matrix == AVCOL_SPC_BT470BG || matrix == AVCOL_SPC_SMPTE170M ||
                     matrix == AVCOL_SPC_SMPTE240M || matrix == AVCOL_SPC_BT2020_NCL ||
                     matrix == AVCOL_SPC_BT2020_CL;
  return sws_getCoefficients(known ? matrix : SWS_CS_DEFAULT);
}

int full_range(AVColorRange range) { return range == AVCOL_RANGE_JPEG ? 1 : 0; }

// Where a chroma sample sits among its luma samples, in 1/256 of a luma
// sample from the top-left one: the scaler's unit.
struct ChromaPosition {
  AVChromaLocation location;
  int x, y;
};
constexpr ChromaPosition kChromaPositions[] = {
    {AVCHROMA_LOC_LEFT, 0, 128}, {AVCHROMA_LOC_CENTER, 128, 128},   {AVCHROMA_LOC_TOPLEFT, 0, 0},
    {AVCHROMA_LOC_TOP, 128, 0},  {AVCHROMA_LOC_BOTTOMLEFT, 0, 256}, {AVCHROMA_LOC_BOTTOM, 128, 256},
};

// Sets the scaler's chroma position for one side; an unknown location
// leaves the scaler's default.
void set_chroma_position(SwsContext* s, const char* h, const char* v, AVChromaLocation location) {
  for (const ChromaPosition& p : kChromaPositions) {
    if (p.location != location) continue;
    (void)av_opt_set_int(s, h, p.x, 0);  // the scaler's own options: cannot fail
    (void)av_opt_set_int(s, v, p.y, 0);
  }
}

bool same_source(const PictureFormat& a, const PictureFormat& b) {
  return a.width == b.width && a.height == b.height && a.pixel_format == b.pixel_format &&
         a.range == b.range && a.matrix == b.matrix && a.chroma_location == b.chroma_location;
}

}  // namespace

PictureFormat picture_format_of(const AVCodecParameters* p) {
  return described(p->width, p->height, p->format, p->color_range, p->color_primaries, p->color_trc,
                   p->color_space, p->chroma_location);
}

PictureFormat picture_format_of(const AVFrame* frame, const PictureFormat& stream) {
  PictureFormat f = described(frame->width, frame->height, frame->format, frame->color_range,
                              frame->color_primaries, frame->color_trc, frame->colorspace,
                              frame->chroma_location);
  if (f.range == AVCOL_RANGE_UNSPECIFIED) f.range = stream.range;
  if (f.primaries == AVCOL_PRI_UNSPECIFIED) f.primaries = stream.primaries;
  if (f.transfer == AVCOL_TRC_UNSPECIFIED) f.transfer = stream.transfer;
  if (f.matrix == AVCOL_SPC_UNSPECIFIED) f.matrix = stream.matrix;
  if (f.chroma_location == AVCHROMA_LOC_UNSPECIFIED) f.chroma_location = stream.chroma_location;
  return f;
}

PictureFormat render_format(const PictureFormat& input, VideoCodec codec, PixelFormatRule rule) {
  PictureFormat r = input;
  r.pixel_format = chosen_pixels(input, codec, rule);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(r.pixel_format);
  r.width = input.width & ~((1 << d->log2_chroma_w) - 1);
  r.height = input.height & ~((1 << d->log2_chroma_h) - 1);
  if (is_rgb(input)) {
    r.matrix = input.height >= kHdRows ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    r.range = AVCOL_RANGE_MPEG;
  }
  if (!same_chroma(input, r.pixel_format)) {
    const bool full_chroma = d->log2_chroma_w == 0 && d->log2_chroma_h == 0;
    r.chroma_location = full_chroma ? AVCHROMA_LOC_UNSPECIFIED : AVCHROMA_LOC_LEFT;
  }
  return r;
}

bool warps_as_is(const PictureFormat& frame, const PictureFormat& source,
                 const PictureFormat& render) {
  return frame.pixel_format == render.pixel_format && frame.width == source.width &&
         frame.height == source.height;
}

Yuv16Format yuv16_format_of(AVPixelFormat pixels) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(pixels);
  if (!d) return {8, 1, 1};
  return {d->comp[0].depth, d->log2_chroma_w, d->log2_chroma_h};
}

void describe_pictures(const PictureFormat& f, AVCodecContext* encoder) {
  encoder->pix_fmt = f.pixel_format;
  encoder->color_range = f.range;
  encoder->color_primaries = f.primaries;
  encoder->color_trc = f.transfer;
  encoder->colorspace = f.matrix;
  encoder->chroma_sample_location = f.chroma_location;
}

bool FrameConverter::rebuild(const PictureFormat& from) {
  scaler_.reset(sws_alloc_context());
  SwsContext* s = scaler_.get();
  if (!s) return false;
  // The options are the scaler's own and of the right types: setting them
  // cannot fail.
  (void)av_opt_set_int(s, "srcw", from.width, 0);
  (void)av_opt_set_int(s, "srch", from.height, 0);
  (void)av_opt_set_int(s, "src_format", from.pixel_format, 0);
  (void)av_opt_set_int(s, "dstw", source_.width, 0);
  (void)av_opt_set_int(s, "dsth", source_.height, 0);
  (void)av_opt_set_int(s, "dst_format", render_.pixel_format, 0);
  (void)av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
  // RGB has no range of its own to keep; YUV keeps its levels unless the
  // stream's range differs from this frame's.
  const int from_range = is_rgb(from) ? 1 : full_range(from.range);
  const int to_range = full_range(render_.range);
  (void)av_opt_set_int(s, "src_range", from_range, 0);
  (void)av_opt_set_int(s, "dst_range", to_range, 0);
  if (is_420(from)) set_chroma_position(s, "src_h_chr_pos", "src_v_chr_pos", from.chroma_location);
  set_chroma_position(s, "dst_h_chr_pos", "dst_v_chr_pos", render_.chroma_location);
  if (sws_init_context(s, nullptr, nullptr) < 0) {
    scaler_.reset();
    return false;
  }
  // YUV to YUV takes no matrix; RGB to YUV takes the render's.
  const int* to_matrix = coefficients_of(render_.matrix);
  const int* from_matrix = is_rgb(from) ? to_matrix : coefficients_of(from.matrix);
  if (sws_setColorspaceDetails(s, from_matrix, from_range, to_matrix, to_range, 0, 1 << 16,
                               1 << 16) < 0) {
    scaler_.reset();
    return false;
  }
  from_ = from;
  return true;
}

const AVFrame* FrameConverter::convert(const AVFrame* frame) {
  const PictureFormat from = picture_format_of(frame, source_);
  if (from.pixel_format == AV_PIX_FMT_NONE || from.width <= 0 || from.height <= 0) return nullptr;
  if (!scaler_ || !same_source(from, from_)) {
    if (!rebuild(from)) return nullptr;
  }
  if (!out_) {
    FramePtr out(av_frame_alloc());
    if (!out) return nullptr;
    out->width = source_.width;
    out->height = source_.height;
    out->format = render_.pixel_format;
    if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
    out_ = std::move(out);
  }
  if (sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, out_->data,
                out_->linesize) <= 0) {
    return nullptr;
  }
  return out_.get();
}
