// What ffprobe, a player's view independent of the library, says about a
// file: its format, streams and chapters.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <vector>

struct ProbedStream {
  std::string type;  // "video", "audio", "subtitle", "data", "attachment"
  std::string codec;
  int width = 0, height = 0;
  std::string pix_fmt;
  std::string profile;  // "Main", "High 10", "Profile 2"...
  // The colour fields as ffprobe names them ("unknown" when unset).
  std::string color_range, color_space, color_transfer, color_primaries, chroma_location;
  int sample_rate = 0, channels = 0;
  double start_time = 0;  // seconds: its first packet's time
  int packets = -1;       // packets read from it, when counted
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::pair<std::string, int>> disposition;

  // A tag's value, looked up without regard to case (Matroska upper-cases
  // them); "" when absent.
  std::string tag(const std::string& key) const;
  // A disposition flag ("default", "forced"...); -1 when ffprobe gives none.
  int flag(const std::string& name) const;
};

struct ProbedChapter {
  double start = 0, end = 0;  // seconds
  std::string title;
};

struct Probed {
  bool ok = false;
  std::string error;
  std::vector<ProbedStream> streams;
  std::vector<std::pair<std::string, std::string>> tags;  // the file's
  std::vector<ProbedChapter> chapters;

  std::string tag(const std::string& key) const;
  // The streams of one type, in file order.
  std::vector<const ProbedStream*> of_type(const std::string& type) const;
};

// With `count_packets` ffprobe also reads every packet of the file and
// counts them per stream.
Probed ffprobe(const std::string& path, bool count_packets = false);

// What ffmpeg says decoding every audio and video stream of the file (the
// others copied through): "" when nothing went wrong.
std::string decode_errors_of_all_streams(const std::string& path);
