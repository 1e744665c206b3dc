// What the pictures of a video are: their size, the layout of their samples
// and what those samples mean as colour. One record travels from the decoded
// input to the encoder and the container, so that what the input says about
// its colour reaches the output, and a conversion happens only where the
// encoder's format differs from the input's.
#pragma once

#include "common/av_owners.h"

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

// The pictures the render hands to the encoder, for an input of `input`:
// 8-bit 4:2:0, the samples of the warp. The size is the input's, less the
// last column or row where 4:2:0 needs an even side (the zoom's margin
// hides it). The colour is the input's; only samples that must be converted
// (RGB) take a matrix of their own, BT.709 from 720 rows up, else BT.601, at
// limited range. The chroma location is the input's where its chroma is
// already 4:2:0, else the one the conversion makes ("left").
PictureFormat render_format(const PictureFormat& input);

// Whether a frame of format `frame` is warped as it is: 8-bit 4:2:0 of the
// size `source` (the input stream's).
bool warps_as_is(const PictureFormat& frame, const PictureFormat& source);

// Sets the encoder's pixel format and colour description.
void describe_pictures(const PictureFormat& format, AVCodecContext* encoder);

// Turns decoded frames of any format and size into 8-bit 4:2:0 frames of
// the source's size with the render format's colour: the same range, and
// for YUV the same matrix, so the levels stay what they were.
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
