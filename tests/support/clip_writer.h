// Synthetic test clips: the scene (support/scene.h) under a camera path,
// encoded with libavformat/libavcodec into any container the extension
// names. MediaSpec's camera is a function of ScenePose, so this header brings
// the scene's declarations with it.
#pragma once

#include <functional>
#include <string>

#include "support/scene.h"

// An aggregate: describe a clip with designated initialisers in declaration
// order, e.g. MediaSpec{.width = 640, .height = 360, .frames = 30}. Every
// member has an initialiser, so g++ does not warn about those left out.
struct MediaSpec {
  int width = 160, height = 120;
  int frames = 20;
  int fps_num = 30, fps_den = 1;
  // Any pixel format the chosen encoder accepts: yuv444p, rgb24/bgr0 via
  // libx264rgb or ffv1, gray, yuv420p10le...
  std::string pix_fmt = "yuv420p";
  // "" = libx264 (preset ultrafast); also "ffv1", "mpeg4", "mjpeg",
  // "rawvideo", "libx264rgb"... libx264 needs even sizes for 4:2:0; ffv1
  // takes any size and is lossless (yuv420p, yuv444p and gray frames decode
  // to exactly what render_scene_* draws).
  std::string video_codec{};
  std::function<ScenePose(int)> camera{};  // absolute pose of frame k; empty = static
  std::function<FrameLook(int)> look{};    // what frame k shows; empty = the textured plane
  bool video = true;                       // false: audio only
  int audio_rate = 0, audio_channels = 0;  // 0 = no audio stream
  // Also "libmp3lame" (1152-sample frames), "ac3", "pcm_s16le", "mp2"...
  std::string audio_codec = "aac";
  bool audio_first = false;  // put the audio stream before the video stream
  int gop = 12;              // key frame interval
  int max_b_frames = -1;     // -1 = encoder default

  // Leaves the stream's frame rate unset. In .nut the demuxer then reports
  // avg_frame_rate 0/0 with r_frame_rate at the nominal rate; mp4, mov, mkv
  // and ts derive a rate from the timestamps instead.
  bool unset_frame_rate = false;
  // Presentation time in seconds of frame k, for irregular timestamps
  // (time base 1/10000); empty = k * fps_den / fps_num. Must increase. In
  // .avi, which stores no times, frames land on the nearest tick of the
  // nominal rate (distinct ones) and the gaps become empty frames.
  // With unset_frame_rate, .nut, .mkv and .ts read back with avg_frame_rate 0/0.
  std::function<double(int)> frame_time{};
  double audio_seconds = 0;  // 0 = video duration (or 1 s when audio only)
  double audio_start = 0;    // time in seconds of the first audio sample
  int crf = -1;              // libx264/libx264rgb CRF; -1 = encoder default
  // The colour the stream says it has, in ffmpeg's names ("pc", "bt709",
  // "smpte170m", "topleft"...); "" leaves it unspecified. The encoder and
  // the container store what they can of it.
  std::string color_range{}, color_primaries{}, color_trc{}, colorspace{}, chroma_location{};
  // Instead of the scene: a still luma ramp over every level of a planar YUV
  // format's depth, dark at the left, grey chroma; for the bits an 8-bit
  // scene cannot give a deeper picture.
  bool ramp = false;
};

// Writes the clip; false with a message on any failure (nothing thrown, and
// no partial file left behind).
bool make_test_media(const std::string& path, const MediaSpec& clip, std::string* error = nullptr);
