// Reading outputs back in tests: decodes everything, so the numbers describe
// what a player would really get.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

struct MediaInfo {
  int video_frames = 0;  // decoded video frames of the first video stream
  int width = 0, height = 0;
  double fps = 0;    // the stream's avg_frame_rate (0 if unknown)
  double r_fps = 0;  // its r_frame_rate (0 if unknown)
  int video_streams = 0;
  int audio_streams = 0;
  int audio_channels = 0;  // of the first audio stream
  int audio_rate = 0;
  int64_t audio_samples = 0;  // decoded samples per channel of the first audio stream
  double audio_seconds = 0;   // audio_samples / audio_rate
  double video_seconds = 0;   // video_frames / fps (or from timestamps when fps unknown)
  double duration = 0;        // container duration in seconds (0 if unknown)
  std::string format;         // container short name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string video_codec, audio_codec, pix_fmt;
  std::vector<int64_t> video_pts;  // pts of each decoded video frame, in the stream time base
  // Seconds on the file's own clock, from the decoded frames' timestamps:
  // the first video frame, the first audio sample and the end of the last.
  // NaN when unknown.
  double video_start = NAN, audio_start = NAN, audio_end = NAN;
  int time_base_num = 0, time_base_den = 1;  // video stream time base
  int first_stream_type = -1;                // AVMediaType of stream 0
};

// Decodes every frame; counts video frames and audio samples.
bool read_media_info(const std::string& path, MediaInfo* info, std::string* error = nullptr);

// Luma of each decoded frame of the first video stream, packed (w*h bytes
// each), converted to 8-bit gray whatever the stored format.
bool decode_gray_frames(const std::string& path, std::vector<std::vector<uint8_t>>* frames, int* w,
                        int* h);
