#include "render/timing.h"

#include <algorithm>
#include <cstring>

namespace {

// Rates outside these are taken for damaged fields: slower than one frame
// in ten minutes, or faster than the fastest cameras record for playback.
constexpr AVRational kSlowestRate = {1, 600};
constexpr AVRational kFastestRate = {1000, 1};
constexpr AVRational kFallbackRate = {30, 1};
// Finer clocks buy nothing, and at low rates one frame's duration would
// overflow MP4's 32-bit sample durations; the MPEG clock serves them.
constexpr AVRational kFinestTimeBase = {1, 100000};
constexpr AVRational kFineTimeBase = {1, 90000};
// No frame is shown longer than this (or two frames at the rate, when that
// is longer): a damaged last duration would make the whole file that long.
constexpr AVRational kLongestFrame = {60, 1};

bool positive(AVRational r) { return r.num > 0 && r.den > 0; }

bool plausible_rate(AVRational r) {
  return positive(r) && av_cmp_q(r, kSlowestRate) >= 0 && av_cmp_q(r, kFastestRate) <= 0;
}

AVRational reduced(AVRational r) {
  AVRational out;
  // Terms that are ints always reduce exactly.
  (void)av_reduce(&out.num, &out.den, r.num, r.den, INT32_MAX);
  return out;
}

}  // namespace

bool counts_frames(const AVOutputFormat* format) {
  return format && strcmp(format->name, "avi") == 0;
}

VideoTiming choose_video_timing(const AVStream* input, const AVOutputFormat* format) {
  VideoTiming t;
  t.rate = plausible_rate(input->avg_frame_rate) ? reduced(input->avg_frame_rate)
           : plausible_rate(input->r_frame_rate) ? reduced(input->r_frame_rate)
                                                 : kFallbackRate;
  const AVRational frame_time = av_inv_q(t.rate);
  const AVRational own = input->time_base;
  // In AVI a frame's time is its index, and the muxer fills gaps with
  // empty frames that repeat the last picture.
  if (counts_frames(format) || !positive(own) || av_cmp_q(own, frame_time) > 0) {
    t.time_base = frame_time;
  } else if (av_cmp_q(own, kFinestTimeBase) < 0) {
    t.time_base = kFineTimeBase;
  } else {
    t.time_base = reduced(own);
  }
  return t;
}

FrameClock::FrameClock(AVRational input_time_base, int64_t start_time, const VideoTiming& timing)
    : input_time_base_(input_time_base),
      time_base_(timing.time_base),
      frame_time_(av_inv_q(timing.rate)),
      origin_(start_time),
      period_(std::max<int64_t>(1, av_rescale_q(1, av_inv_q(timing.rate), timing.time_base))) {}

int64_t FrameClock::stamp(int64_t timestamp) {
  int64_t since_origin = 0;
  if (!started_) {
    started_ = true;
    if (origin_ == AV_NOPTS_VALUE) origin_ = timestamp != AV_NOPTS_VALUE ? timestamp : 0;
    // A first frame before the origin (or without a time) starts the output.
    int64_t t = 0;
    if (timestamp != AV_NOPTS_VALUE && !__builtin_sub_overflow(timestamp, origin_, &since_origin)) {
      t = std::max<int64_t>(0, av_rescale_q(since_origin, input_time_base_, time_base_));
    }
    last_ = last_good_ = t;
    since_good_ = 0;
    interval_ = 0;
    return t;
  }
  if (timestamp != AV_NOPTS_VALUE && !__builtin_sub_overflow(timestamp, origin_, &since_origin)) {
    const int64_t t = av_rescale_q(since_origin, input_time_base_, time_base_);
    if (t > last_) {
      interval_ = t - last_;
      last_ = last_good_ = t;
      since_good_ = 0;
      return t;
    }
  }
  ++since_good_;
  int64_t t = last_good_ + av_rescale_q(since_good_, frame_time_, time_base_);
  if (t <= last_) t = last_ + 1;
  interval_ = t - last_;
  last_ = t;
  return t;
}

int64_t FrameClock::duration(int64_t shown) const {
  const int64_t longest = std::max(av_rescale_q(1, kLongestFrame, time_base_), 2 * period_);
  const int64_t own = shown > 0 ? av_rescale_q(shown, input_time_base_, time_base_) : 0;
  if (own > 0 && own <= longest) return own;
  return interval_ > 0 ? interval_ : period_;
}
