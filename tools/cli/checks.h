// What the command checks before any work starts, so that a run that would
// fail after a whole analysis fails at once instead.
#pragma once

#include <optional>
#include <string>

// Why a file cannot be used; `file` is the path the message is about.
struct Problem {
  std::string file;
  std::string message;
};

// "dir/clip.mov" -> "dir/clip-stabilized.mp4"; with `into` the directory
// becomes `into`.
std::string stabilized_name(const std::string& input, const std::string& into = "");

// A file the command will write: its directory exists and takes new files,
// and nothing stands at the path unless `overwrite` (a directory never).
std::optional<Problem> check_writable_file(const std::string& path, bool overwrite);
// A directory that takes new files.
std::optional<Problem> check_writable_directory(const std::string& dir);
// The output's extension names a container that takes H.264.
std::optional<Problem> check_video_extension(const std::string& path);
// Whether two paths name one existing file, however spelled.
bool same_file(const std::string& a, const std::string& b);

// What the probe says about a video the stabilize pass is to render.
struct VideoFacts {
  int width = 0;
  int height = 0;
  double fps = 0;
};
// The input opens, has a video, and its size is one the render accepts
// (sides of at least 64 pixels).
std::optional<Problem> check_input_video(const std::string& input, VideoFacts& facts);
// The file opens and is a transforms file: a "VID.STAB 1" first line or
// "F" lines, of which at least two the render can read.
std::optional<Problem> check_transforms_file(const std::string& path);
