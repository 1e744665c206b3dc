/*
 * Keeps two 16-bit frames, one of the source's size and one of the output's, and copies 8-bit
 * samples into the first and out of the second. start() must succeed before the other methods,
 * which use the frames without a check. For each picture, widen() fills the source frame, the warp
 * writes through target(), and narrow() copies the result out. The frames are reused, so each
 * picture overwrites the one before.
 */
#include "render/wide_frame.h"

namespace {

// A frame of 16-bit planes of the layout, the container of the widened
// samples (whose values stay 0..255).
FramePtr wide_frame(int width, int height, const Yuv16Format& format) {
  FramePtr f(av_frame_alloc());
  if (!f) return nullptr;
  f->width = width;
  f->height = height;
  f->format = format.log2_chroma_w == 0 ? AV_PIX_FMT_YUV444P16 : AV_PIX_FMT_YUV422P16;
  // FFmpeg sizes the planes from the width, height and format, so these are set first.
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

// Plane p's sample count across and down for a frame of the layout.
void plane_size(const AVFrame* f, const Yuv16Format& format, int p, int* w, int* h) {
  *w = p == 0 ? f->width : chroma_extent(f->width, format.log2_chroma_w);
  *h = p == 0 ? f->height : chroma_extent(f->height, format.log2_chroma_h);
}

}  // namespace

Status WideFrames::start(int source_w, int source_h, int width, int height,
                         const Yuv16Format& format) {
  format_ = format;
  source_ = wide_frame(source_w, source_h, format);
  picture_ = wide_frame(width, height, format);
  return source_ && picture_ ? Status() : Status::out_of_memory();
}

// The loops follow the size given to start(), not the input's own, so a smaller frame would be
// read past its end.
ConstYuv16 WideFrames::widen(const AVFrame* frame) {
  AVFrame* to = source_.get();
  for (int p = 0; p < 3; ++p) {
    int w = 0, h = 0;
    plane_size(to, format_, p, &w, &h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* in = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
      // Line sizes count bytes, so the row offset is added before the cast to 16-bit samples.
      uint16_t* out =
          reinterpret_cast<uint16_t*>(to->data[p] + static_cast<ptrdiff_t>(y) * to->linesize[p]);
      // Values are copied unscaled: 200 stays 200.
      for (int x = 0; x < w; ++x) out[x] = in[x];
    }
  }
  return const_yuv16(to->data, to->linesize, to->width, to->height, format_);
}

Yuv16 WideFrames::target() {
  AVFrame* f = picture_.get();
  return yuv16(f->data, f->linesize, f->width, f->height, format_);
}

void WideFrames::narrow(AVFrame* out) const {
  const AVFrame* from = picture_.get();
  for (int p = 0; p < 3; ++p) {
    int w = 0, h = 0;
    plane_size(from, format_, p, &w, &h);
    for (int y = 0; y < h; ++y) {
      const uint16_t* in = reinterpret_cast<const uint16_t*>(
          from->data[p] + static_cast<ptrdiff_t>(y) * from->linesize[p]);
      uint8_t* o = out->data[p] + static_cast<ptrdiff_t>(y) * out->linesize[p];
      // The warp at depth 8 never writes a sample above 255.
      for (int x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(in[x]);
    }
  }
}
