// Synthetic test media: a deterministic textured scene seen by a moving camera,
// encoded with libavformat/libavcodec into any container the extension names.
//
// Camera convention (the estimator's tests rely on it exactly):
// frame k shows the pose p = camera(k). Output pixel (u, v) (u right, v down)
// takes the scene value at
//   S = R(p.angle) * (u - W/2, v - H/2) + (W/2 + p.x, H/2 + p.y)
// with R(a) = [[cos a, -sin a], [sin a, cos a]] in (x right, y down)
// coordinates. A camera moving right (p.x growing) makes the content move
// left in the picture; the motion the estimator reports between frames k-1
// and k is then about p_k - p_{k-1} in x, y and angle (x and y times the
// working-picture scale).
//
// The scene is value noise over several octaves (4 to 128 pixels) plus
// scattered discs and boxes with sharp edges: smooth at pixel scale, detailed
// down to 1/8 scale, repeating only every 4096 scene pixels in x and y, so
// any pose is valid. Chroma is a smooth function of the same scene point.
// Rendering is deterministic: the same pose gives the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct ScenePose {
  double x = 0, y = 0, angle = 0;  // full-resolution pixels / radians
};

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
  std::string video_codec;
  std::function<ScenePose(int)> camera;    // absolute pose of frame k; empty = static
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
  // (time base 1/10000); empty = k * fps_den / fps_num. Must increase. Needs
  // a container that stores timestamps (mkv, nut, mp4, mov, ts; not avi).
  // With unset_frame_rate, .nut, .mkv and .ts read back with avg_frame_rate 0/0.
  std::function<double(int)> frame_time;
  double audio_seconds = 0;  // 0 = video duration (or 1 s when audio only)
  int crf = -1;              // libx264/libx264rgb CRF; -1 = encoder default
};

// Writes the clip; false with a message on any failure (nothing thrown, and
// no partial file left behind).
bool make_test_media(const std::string& path, const MediaSpec& clip, std::string* error = nullptr);

// Renders the scene for a pose into caller planes (8-bit 4:2:0, chroma planes
// (width+1)/2 x (height+1)/2), so kernel tests can use the same scene
// without encoding.
void render_scene_yuv420(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride);
// The same with full-resolution chroma (all planes width x height).
void render_scene_yuv444(const ScenePose& pose, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride);
void render_scene_gray(const ScenePose& pose, int width, int height, uint8_t* out, int stride);

// A pose per frame for the usual motions, deterministic in the seed.
// Jitter: independent offsets of about +-pixels (and +-angle radians) per frame.
std::function<ScenePose(int)> shaky_camera(double pixels, double angle, uint32_t seed = 1);
// Steady pan of dx, dy pixels per frame.
std::function<ScenePose(int)> panning_camera(double dx, double dy = 0, double dangle = 0);
