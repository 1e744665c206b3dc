// What the command checks before any work starts, so that a run that would
// fail after a whole analysis fails at once instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Why a file cannot be used; `file` is the path the message is about.
struct Problem {
  std::string file;
  std::string message;
};

// "dir/clip.mov" -> "dir/clip-stabilized.mp4" (the extension `extension`,
// with its dot); with `into` the directory becomes `into`.
std::string stabilized_name(const std::string& input, const std::string& into = "",
                            const std::string& extension = ".mp4");
// A batch's outputs in `dir`, one per input in input order: each input's
// stabilized name, and an input whose name came earlier in the batch
// `<stem>-2-stabilized.mp4`, `-3` and so on, so no two inputs share one.
std::vector<std::string> batch_output_names(const std::vector<std::string>& inputs,
                                            const std::string& dir, const std::string& extension);

// What to do about a file that already stands at an output's path.
enum class Existing {
  kRefuse,   // the default: that file fails with "already exists"
  kReplace,  // -y
  kSkip,     // --skip-existing: leave it and skip that file's work
};

// The message of an output that exists and may not be replaced.
inline constexpr char kAlreadyExists[] = "already exists";
// What the command adds, once, after such a message.
inline constexpr char kExistingHint[] =
    "-y replaces existing outputs, --skip-existing leaves them and skips their work";

// A file the command will write: the links at its path may be followed
// (see io/file_place.h), the directory it goes to exists and takes new
// files, and what stands there may go (a directory never). This is the one
// place that decides about an existing output; with kSkip `skip` says
// whether one is there to leave alone.
std::optional<Problem> check_writable_file(const std::string& path, Existing existing,
                                           bool* skip = nullptr);
// A directory that takes new files.
std::optional<Problem> check_writable_directory(const std::string& dir);
// The output's extension names a container that takes the codec ("h264",
// "h265", "av1", "vp9"; empty: H.264).
std::optional<Problem> check_video_extension(const std::string& path,
                                             const std::string& codec = "");
// ".mkv" or "MKV" -> ".mkv" when it names such a container; empty when not.
std::string video_extension(const std::string& text);
// Refuses a file the command or its job would write (an output, a report,
// a settings file, a transforms copy) when it is one of the inputs, however
// spelled and through whatever links: writing it would destroy the video
// being read.
std::optional<Problem> check_not_an_input(const std::string& path,
                                          const std::vector<std::string>& inputs);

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
