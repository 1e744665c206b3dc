// What the pictures of a video are: their size, the layout of their samples
// and what those samples mean as colour. One record travels from the decoded
// input to the encoder and the container, so that what the input says about
// its colour reaches the output, and a conversion happens only where the
// encoder's format differs from the input's.
#pragma once

#include "common/av_owners.h"
#include "jobs/stabilize_options.h"
#include "kernels/warp16.h"

struct PictureFormat {
  int width = 0;
  int height = 0;
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;  // full (JPEG) or limited (MPEG)
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;  // YUV from RGB; RGB for RGB samples
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;
};

// What a stream's parameters say; the full-range pixel formats (yuvj*) count
// as their plain format at full range.
PictureFormat picture_format_of(const AVCodecParameters* params);

// What one decoded frame is, the same way; where the frame says nothing
// about its colour, `stream` (the stream's record) speaks for it.
PictureFormat picture_format_of(const AVFrame* frame, const PictureFormat& stream);

// The pictures the render hands to the encoder of `codec`, for an input of
// `input`. The samples keep the input's depth (8 bits, or 10 for deeper
// ones) and chroma (4:2:0, 4:2:2, 4:4:4; RGB counts as 4:4:4, other
// layouts as the nearest of those that keeps their chroma) where the
// codec's encoders take them, else 4:2:0 at that depth, else 8-bit 4:2:0;
// H.264 is 8-bit 4:2:0 unless `rule` asks for the source's. The size is the
// input's, less the last column or row where the chroma needs an even side
// (the zoom's margin hides it). The colour is the input's; only samples
// that must be converted (RGB) take a matrix of their own, BT.709 from 720
// rows up, else BT.601, at limited range. The chroma location is the
// input's where its chroma layout is kept, else the one the conversion
// makes ("left"; none for 4:4:4).
PictureFormat render_format(const PictureFormat& input, VideoCodec codec = CODEC_H264,
                            PixelFormatRule rule = PIXELS_AUTO);

// Whether a frame of format `frame` is warped as it is: of the render's
// pixel format and the size `source` (the input stream's).
bool warps_as_is(const PictureFormat& frame, const PictureFormat& source,
                 const PictureFormat& render);

// The layout of a planar YUV format for the 16-bit kernels: its depth and
// chroma halvings.
Yuv16Format yuv16_format_of(AVPixelFormat pixels);

// Sets the encoder's pixel format and colour description.
void describe_pictures(const PictureFormat& format, AVCodecContext* encoder);

// Turns decoded frames of any format and size into frames of the render's
// pixel format and the source's size with the render format's colour: the
// same range, and for YUV the same matrix, so the levels stay what they
// were.
class FrameConverter {
 public:
  FrameConverter(const PictureFormat& source, const PictureFormat& render)
      : source_(source), render_(render) {}

  // The converted frame, or null when no conversion can be made (out of
  // memory, a format the scaler does not take).
  const AVFrame* convert(const AVFrame* frame);

 private:
  bool rebuild(const PictureFormat& from);

  PictureFormat source_;
  PictureFormat render_;
  PictureFormat from_{};  // what the current scaler converts
  ScalerPtr scaler_;
  FramePtr out_;
};
