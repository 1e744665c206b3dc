// When each output frame is shown: at its input frame's own time, on a
// clock fine enough for the input's rate.
#pragma once

#include <cstdint>

#include "common/av_owners.h"

struct VideoTiming {
  AVRational rate;       // the input's exact frame rate
  AVRational time_base;  // of the encoder and, until the header, of the output stream
};

// Whether the container stores no times but counts frames at its rate
// (AVI): it fills gaps with empty frames, and a frame decoded late (after
// B-frames that precede it) would show late.
bool counts_frames(const AVOutputFormat* format);

// The rate: the stream's average rate, else its base rate, where plausible;
// else 30/1. The time base: the stream's own where it tells frames at that
// rate apart, 1/90000 where it is needlessly fine, else one tick per frame
// at the rate; always one tick per frame for a container that counts frames
// instead of storing times (AVI).
VideoTiming choose_video_timing(const AVStream* input, const AVOutputFormat* format);

// Output stamps from decoded frames' best-effort timestamps, measured from
// the origin: the stream's start time, which is its first frame's, or where
// the stream does not tell it, the first frame's own time. A frame whose
// timestamp is missing, repeats or goes backwards is placed at the rate
// after the last good one.
class FrameClock {
 public:
  // `start_time` in the input time base; unset: the first frame's time.
  FrameClock(AVRational input_time_base, int64_t start_time, const VideoTiming& timing);

  // The next frame's stamp in the output time base; strictly increasing.
  int64_t stamp(int64_t timestamp);

  // The origin in the input time base; unset until known.
  int64_t origin() const { return origin_; }

  // One frame at the rate in the output time base, at least one tick.
  int64_t frame_period() const { return period_; }

  // How long the last stamped frame is shown, in the output time base,
  // given what its input frame says (`shown`, input time base; 0: nothing):
  // that, unless absurdly long, else as long as the frame before it.
  int64_t duration(int64_t shown) const;

 private:
  AVRational input_time_base_;
  AVRational time_base_;
  AVRational frame_time_;  // 1 / rate
  int64_t origin_;
  bool started_ = false;
  int64_t period_;
  int64_t last_ = 0;       // the previous stamp
  int64_t interval_ = 0;   // from the stamp before it to the previous one
  int64_t last_good_ = 0;  // the stamp of the last frame placed by its own time
  int64_t since_good_ = 0;
};
