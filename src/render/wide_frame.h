// 8-bit pictures whose chroma layout the 8-bit warp does not serve (4:2:2,
// 4:4:4) go through the 16-bit kernels at depth 8, which give the 8-bit
// arithmetic's samples: each frame is widened into 16-bit planes, warped
// there, and the result narrowed into the encoder's frame.
#pragma once

#include "common/av_owners.h"
#include "common/status.h"
#include "kernels/warp16.h"

class WideFrames {
 public:
  // For source frames of source_w x source_h and pictures of width x
  // height, of one chroma layout. The one failure: "oom".
  [[nodiscard]] Status start(int source_w, int source_h, int width, int height,
                             const Yuv16Format& format);

  // The frame's samples, widened.
  ConstYuv16 widen(const AVFrame* frame);
  // Where the warp writes the picture.
  Yuv16 target();
  // The picture into `out`, an 8-bit frame of the picture's size and layout.
  void narrow(AVFrame* out) const;

 private:
  Yuv16Format format_{};
  FramePtr source_;
  FramePtr picture_;
};
