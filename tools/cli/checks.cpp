#include "checks.h"

#include <fcntl.h>
#include <morvane.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "documents.h"
#include "io/file_place.h"

namespace {

constexpr int kMinSide = 64;
constexpr int kLineSize = 256;
constexpr int kFewestPoses = 2;
// The extensions of the containers and the codecs each takes, as the
// library has them; anything else is refused here although the library
// would quietly write MP4.
struct VideoContainer {
  const char* extension;
  const char* codecs;  // space-separated
};
const VideoContainer kVideoContainers[] = {
    {".mp4", "h264 h265 av1 vp9"}, {".mov", "h264 h265"}, {".m4v", "h264 h265 av1 vp9"},
    {".mkv", "h264 h265 av1 vp9"}, {".webm", "av1 vp9"},  {".avi", "h264"},
    {".ts", "h264 h265"},
};

struct CodecLabel {
  const char* name;
  const char* label;
};
const CodecLabel kCodecLabels[] = {
    {"h264", "H.264"}, {"h265", "H.265"}, {"av1", "AV1"}, {"vp9", "VP9"}};

bool takes_codec(const VideoContainer& c, const std::string& codec) {
  const std::string codecs = std::string(" ") + c.codecs + " ";
  return codecs.find(" " + codec + " ") != std::string::npos;
}

// "use .mp4, .mkv or .webm": the containers of the codec.
std::string extension_hint(const std::string& codec) {
  std::vector<std::string> fits;
  for (const VideoContainer& c : kVideoContainers)
    if (takes_codec(c, codec)) fits.emplace_back(c.extension);
  std::string hint = "use ";
  for (size_t i = 0; i < fits.size(); ++i) {
    if (i > 0) hint += i + 1 == fits.size() ? " or " : ", ";
    hint += fits[i];
  }
  return hint;
}

const char* label_of(const std::string& codec) {
  for (const CodecLabel& l : kCodecLabels)
    if (codec == l.name) return l.label;
  return "H.264";
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extension_of(const std::string& path) {
  const std::string base = base_name(path);
  const size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  return dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
}

constexpr char kStabilized[] = "-stabilized";

// The file's name without its extension.
std::string stem_of(const std::string& path) {
  const std::string base = base_name(path);
  return base.substr(0, base.size() - extension_of(path).size());
}

// What comes before the file's name, with its slash; empty for a bare name.
std::string directory_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string in_directory(const std::string& name, const std::string& dir) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string stabilized_name(const std::string& input, const std::string& into,
                            const std::string& extension) {
  return in_directory(stem_of(input) + kStabilized + extension,
                      into.empty() ? directory_part(input) : into);
}

std::vector<std::string> batch_output_names(const std::vector<std::string>& inputs,
                                            const std::string& dir, const std::string& extension) {
  std::set<std::string> taken;
  std::vector<std::string> outputs;
  for (const std::string& input : inputs) {
    const std::string stem = stem_of(input);
    std::string name = stem + kStabilized + extension;
    for (int n = 2; taken.count(name); ++n)
      name = stem + "-" + std::to_string(n) + kStabilized + extension;
    taken.insert(name);
    outputs.push_back(in_directory(name, dir));
  }
  return outputs;
}

std::optional<Problem> check_writable_directory(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0)
    return Problem{dir, std::string("no such directory: ") + strerror(errno)};
  if (!S_ISDIR(st.st_mode)) return Problem{dir, "not a directory"};
  // Creating a file is the one test that also holds for root and for
  // read-only mounts.
  std::string probe = dir + "/.morvane-check-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) return Problem{dir, std::string("cannot create files here: ") + strerror(errno)};
  close(fd);
  unlink(probe.c_str());
  return std::nullopt;
}

std::optional<Problem> check_writable_file(const std::string& path, Existing existing, bool* skip) {
  if (skip) *skip = false;
  // The file is written where the links at the path lead, by the rules the
  // library follows for its outputs.
  FilePlace place;
  if (const LinkRefusal refusal = find_file_place(path.c_str(), &place);
      refusal != LinkRefusal::kNone)
    return Problem{path, link_refusal_text(refusal)};
  const std::string dir = directory_of(place.path);
  if (std::optional<Problem> p = check_writable_directory(dir)) {
    p->file = path;
    p->message = "cannot write in " + dir + ": " + p->message;
    return p;
  }
  if (!place.exists) return std::nullopt;
  if (S_ISDIR(place.st.st_mode)) return Problem{path, "is a directory"};
  // A device such as /dev/null is no file to keep. A file that appears at
  // the path during the work is kept too, unless -y: the final rename
  // refuses to replace it.
  if (!S_ISREG(place.st.st_mode) || existing == Existing::kReplace) return std::nullopt;
  if (existing == Existing::kSkip && skip) {
    *skip = true;
    return std::nullopt;
  }
  return Problem{path, kAlreadyExists};
}

std::optional<Problem> check_video_extension(const std::string& path, const std::string& codec) {
  const std::string name = codec.empty() ? "h264" : codec;
  const std::string ext = extension_of(path);
  if (ext.empty())
    return Problem{path, "no extension to choose a container: " + extension_hint(name)};
  for (const VideoContainer& c : kVideoContainers)
    if (strcasecmp(ext.c_str(), c.extension) == 0 && takes_codec(c, name)) return std::nullopt;
  return Problem{path, std::string("no ") + label_of(name) + " container for " + ext + ": " +
                           extension_hint(name)};
}

std::string video_extension(const std::string& text) {
  std::string ext = text.empty() || text[0] == '.' ? text : "." + text;
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const VideoContainer& c : kVideoContainers)
    if (ext == c.extension) return ext;
  return "";
}

std::optional<Problem> check_input_video(const std::string& input, VideoFacts& facts) {
  // A pipe or a device can be read once only.
  struct stat st {};
  if (stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Problem{input, "input must be a seekable file: the video is read twice"};
  const char* json = nullptr;
  if (!morvane_probe(input.c_str(), &json)) return Problem{input, morvane_last_error()};
  std::optional<FlatDocument> doc = FlatDocument::parse(json);
  if (!doc) return Problem{input, "unreadable probe document"};
  facts.width = static_cast<int>(doc->number("width").value_or(0));
  facts.height = static_cast<int>(doc->number("height").value_or(0));
  facts.fps = doc->number("fps").value_or(0);
  if (facts.width < kMinSide || facts.height < kMinSide) {
    return Problem{input, "the video is " + std::to_string(facts.width) + "x" +
                              std::to_string(facts.height) +
                              "; stabilize needs sides of at least 64 pixels"};
  }
  return std::nullopt;
}

std::optional<Problem> check_transforms_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return Problem{path, std::string("open transforms: ") + strerror(errno)};
  // A FIFO or a device would make the read below wait or never end.
  if (!S_ISREG(st.st_mode)) return Problem{path, "not a transforms file (not a regular file)"};
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return Problem{path, std::string("open transforms: ") + strerror(errno)};
  char line[kLineSize];
  bool header = false;
  int f_lines = 0;
  int poses = 0;
  for (bool first = true; poses < kFewestPoses && fgets(line, sizeof line, file); first = false) {
    if (first) header = strncmp(line, "VID.STAB 1", 10) == 0;
    if (line[0] != 'F' && line[0] != 'f') continue;
    ++f_lines;
    int frame = 0;
    double x = 0, y = 0, angle = 0;
    if (sscanf(line + 1, "%d %lf %lf %lf", &frame, &x, &y, &angle) == 4) ++poses;
  }
  fclose(file);
  if (poses >= kFewestPoses) return std::nullopt;
  if (!header && f_lines < kFewestPoses)
    return Problem{path, "not a transforms file (no \"VID.STAB 1\" line, fewer than two F lines)"};
  return Problem{path, "the transforms file holds fewer than two readable frames"};
}

std::optional<Problem> check_not_an_input(const std::string& path,
                                          const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs)
    if (same_file(input.c_str(), path.c_str())) return Problem{path, "is the input file"};
  return std::nullopt;
}
