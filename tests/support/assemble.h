// Files of several streams with tags, made on the spot: the streams of
// clips written by the clip writer, plus subtitle tracks, attachments,
// chapters and the tags of the file and of each stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

using Tags = std::vector<std::pair<std::string, std::string>>;

struct Cue {
  double start = 0, end = 0;  // seconds
  std::string text;
};

struct SubtitleTrack {
  std::string codec = "subrip";  // an encoder name: "subrip", "mov_text", "ass"...
  std::vector<Cue> cues{};
  Tags tags{};
};

struct Attachment {
  std::string filename, mimetype, data;
};

struct ChapterMark {
  double start = 0, end = 0;  // seconds
  std::string title;
};

struct Assembly {
  std::vector<std::string> inputs{};  // every stream of each, in this order
  std::vector<SubtitleTrack> subtitles{};
  std::vector<Attachment> attachments{};  // Matroska only
  std::vector<ChapterMark> chapters{};
  Tags tags{};                      // the file's
  std::vector<Tags> stream_tags{};  // by the output's stream index
  std::vector<int> dispositions{};  // by stream index, AV_DISPOSITION_* bits; -1 keeps the input's
  // Streams (by index) declared but given no packet, as a damaged file may
  // have them: Matroska keeps such a track, MP4's muxer drops it.
  std::vector<int> without_packets{};
};

// Writes the file, its container chosen by the extension; false with a
// message on any failure.
bool assemble_media(const std::string& path, const Assembly& a, std::string* error = nullptr);
