// The two text files that carry an analysis to the stabilize pass: the camera
// path ("VID.STAB 1" and one "F" line per frame) and the settings document.
#include "io/transforms_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "common/c_locale.h"
#include "common/json_text.h"
#include "common/version.h"
#include "io/file_place.h"

namespace {

constexpr size_t kInitialPoses = 1024;
constexpr int kPoseLineSize = 256;  // 255 characters per read
// A line of ours holds a path of up to 1023 bytes, escaped at six bytes
// each at worst.
constexpr int kSettingsLineSize = 8192;
constexpr size_t kPathLimit = 1023;
constexpr size_t kEscapedPathSize = kJsonBytesPerByte * kPathLimit + 1;
constexpr size_t kSettingsMessageSize = 128;  // a long path is cut at 127 bytes
// An analysis stops at 1,200,000 frame pairs, so it writes at most this many
// poses, each line well under 80 bytes; anything larger is no transforms
// file of ours and would only cost time and memory.
constexpr size_t kMostPoses = 1'200'001;
constexpr long long kMostTransformsBytes = static_cast<long long>(kMostPoses) * 80 + 4096;
// No analysis comes near this (1,200,000 steps of at most a frame's width,
// or of a turn), and every sum and product the render makes of poses within
// it stays finite: a NaN or an infinity would black out every frame whose
// smoothing window holds it.
constexpr double kMostPoseValue = 1e12;
// Thirteen short lines and two paths, every byte of them escaped.
constexpr long long kMostSettingsBytes = 256 * 1024;

const char* or_empty(const char* text) { return text ? text : ""; }

bool usable(double v) { return std::isfinite(v) && std::fabs(v) <= kMostPoseValue; }

// Opens path for writing. A generated name is created, exclusively and
// private to the user: whatever already stands there (a planted link, a
// file or a directory of someone else's) is neither followed nor reused nor
// written into. A path the caller named is created or truncated as usual,
// its links followed as file_place.h says (`refusal` tells why not), and a
// pipe without a reader fails at once rather than waiting for one.
FILE* open_for_writing(const char* path, bool generated_path, bool* created, LinkRefusal* refusal) {
  if (created) *created = false;
  if (!path || !*path) return nullptr;
  FilePlace place{.path = path};
  if (!generated_path) {
    *refusal = find_file_place(path, &place);
    if (*refusal != LinkRefusal::kNone) return nullptr;
  }
  const int flags = generated_path
                        ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                        : O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  const int fd = open(place.path.c_str(), flags, generated_path ? 0600 : 0666);
  if (fd < 0) return nullptr;
  if (created) *created = generated_path;
  FILE* file = fdopen(fd, "w");
  if (!file) close(fd);
  return file;
}

// Closes the file and tells whether everything written reached it: a full
// disk often shows only when the buffer is flushed at the close.
bool finish(FILE* file, bool writes_ok) {
  const bool closed = fclose(file) == 0;
  return writes_ok && closed;
}

Status too_large(const char* path, const char* what, long long limit) {
  return Status::refusal("%s file %s is larger than %lld bytes", what, or_empty(path), limit);
}

// Opens one of the library's text files for reading. Only a regular file of
// at most `limit` bytes is read: a pipe would wait for ever and a device
// such as /dev/zero never ends. Null with an empty `refusal` when the file
// cannot be opened at all, null with the reason when it is refused.
FILE* open_for_reading(const char* path, const char* what, long long limit, Status* refusal) {
  if (!path || !*path) return nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *refusal = Status::refusal("%s file %s is not a regular file", what, path);
  } else if (st.st_size > limit) {
    *refusal = too_large(path, what, limit);
  } else if (FILE* file = fdopen(fd, "r")) {
    return file;
  }
  close(fd);
  return nullptr;
}

// The path a value, [begin, end), stands for: the bytes of its JSON string
// where it is one (json_unescape_in_place), else its text as it stands, as
// in files written before paths were escaped. False when the path would
// hold a NUL or exceed 1023 bytes.
bool path_of_value(const char* begin, const char* end, char* out) {
  const size_t length = static_cast<size_t>(end - begin);
  char quoted[kSettingsLineSize + 2];  // the value of a line, quoted
  quoted[0] = '"';
  memcpy(quoted + 1, begin, length);
  quoted[length + 1] = '"';
  quoted[length + 2] = '\0';
  std::string_view path(begin, length);
  if (const std::optional<std::string_view> decoded = json_unescape_in_place(quoted))
    path = *decoded;
  if (path.size() > kPathLimit || path.find('\0') != std::string_view::npos) return false;
  memcpy(out, path.data(), path.size());
  out[path.size()] = '\0';
  return true;
}

// Whether reading has gone past the limit: a file may grow while it is read,
// or report no size at all.
bool beyond(FILE* file, long long limit) { return ftell(file) > limit; }

Status cannot_write_settings(const char* path, LinkRefusal refusal = LinkRefusal::kNone) {
  char message[kSettingsMessageSize];
  const int n = refusal == LinkRefusal::kNone
                    ? snprintf(message, sizeof message, "cannot write settings %s", or_empty(path))
                    : snprintf(message, sizeof message, "cannot write settings %s: %s",
                               or_empty(path), link_refusal_text(refusal));
  if (n < 0) return Status::failure("cannot write settings");
  return Status::failure("%s", message);
}

constexpr int kStateWord = 16;

// The confidence and state after a pose's four numbers; a line without
// them, or with a state of no known name, keeps the pose measured.
void read_step(const char* rest, CameraPose& pose) {
  double confidence;
  char word[kStateWord];
  if (sscanf(rest, "%lf %15s", &confidence, word) != 2) return;
  for (MotionState state : {MotionState::kMeasured, MotionState::kUnmeasured, MotionState::kCut}) {
    if (strcmp(word, motion_state_name(state)) == 0) {
      pose.state = state;
      pose.confidence = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
    }
  }
}

}  // namespace

const char* motion_state_name(MotionState state) {
  switch (state) {
    case MotionState::kUnmeasured:
      return "unmeasured";
    case MotionState::kCut:
      return "cut";
    default:
      return "measured";
  }
}

Status write_transforms(const char* path, const CameraPose* poses, int count, int width, int height,
                        double fps, bool* created) {
  LinkRefusal refusal = LinkRefusal::kNone;
  FILE* file = open_for_writing(path, true, created, &refusal);
  if (!file) return Status::failure("cannot write transforms %s", or_empty(path));
  CLocaleScope c_numbers;
  bool ok = fprintf(file,
                    "VID.STAB 1\n"
                    "# generated by tindrel-morvane %s\n"
                    "# absolute camera path: x y pixels, rot radians (full res %dx%d @ %.3f fps)\n",
                    kLibraryVersion, width, height, fps) >= 0;
  for (int i = 0; ok && poses && i < count; ++i) {
    const CameraPose& p = poses[i];
    ok = fprintf(file, "F %d %.4f %.4f %.7f %.3f %s\n", i + 1, p.x, p.y, p.angle, p.confidence,
                 motion_state_name(p.state)) >= 0;
  }
  if (!finish(file, ok)) return Status::failure("cannot write transforms %s", path);
  return Status();
}

Status write_settings(const char* path, const SettingsFacts& facts, bool generated_path,
                      bool* created) {
  LinkRefusal refusal = LinkRefusal::kNone;
  FILE* file = open_for_writing(path, generated_path, created, &refusal);
  if (!file) return cannot_write_settings(path, refusal);
  CLocaleScope c_numbers;
  // Both paths as JSON strings, whatever bytes they hold; the scan decodes
  // them again.
  char input[kEscapedPathSize], transforms[kEscapedPathSize];
  json_escape(facts.input_path, input, sizeof input);
  json_escape(facts.transforms_path, transforms, sizeof transforms);
  const bool ok =
      fprintf(file,
              "{\n"
              "  \"engine\": \"tindrel-morvane\",\n"
              "  \"version\": \"%s\",\n"
              "  \"input\": \"%s\",\n"
              "  \"width\": %d,\n"
              "  \"height\": %d,\n"
              "  \"fps\": %.3f,\n"
              "  \"frames\": %d,\n"
              "  \"shakiness\": %.4f,\n"
              "  \"max_shift_px\": %.2f,\n"
              "  \"transforms\": \"%s\",\n"
              "  \"suggested_strength\": %d\n"
              "}\n",
              kLibraryVersion, input, facts.width, facts.height, facts.fps, facts.frames,
              facts.shakiness, facts.max_shift_px, transforms, facts.suggested_strength) >= 0;
  if (!finish(file, ok)) return cannot_write_settings(path);
  return Status();
}

Status read_transforms(const char* path, std::vector<CameraPose>& poses) {
  std::vector<CameraPose>().swap(poses);
  Status refusal;
  FILE* file = open_for_reading(path, "transforms", kMostTransformsBytes, &refusal);
  if (!file && !refusal.ok()) return refusal;
  if (!file)
    return Status::failure("cannot read transforms %s (run analyze first)", or_empty(path));
  CLocaleScope c_numbers;
  try {
    poses.reserve(kInitialPoses);
    char line[kPoseLineSize];
    // A longer line arrives in pieces; each piece is judged on its own.
    while (fgets(line, sizeof line, file)) {
      if (beyond(file, kMostTransformsBytes)) {
        refusal = too_large(path, "transforms", kMostTransformsBytes);
        break;
      }
      if (line[0] != 'F' && line[0] != 'f') continue;
      int frame_number;  // read and dropped: poses keep their file order
      CameraPose pose;
      int used = 0;
      if (sscanf(line + 1, "%d %lf %lf %lf%n", &frame_number, &pose.x, &pose.y, &pose.angle,
                 &used) != 4)
        continue;
      if (!usable(pose.x) || !usable(pose.y) || !usable(pose.angle)) {
        refusal = Status::refusal(
            "transforms file %s: the pose of frame %d is not a finite number within +-1e12", path,
            frame_number);
        break;
      }
      read_step(line + 1 + used, pose);
      if (poses.size() == kMostPoses) {
        refusal = Status::refusal("transforms file %s has more than %zu frames", path, kMostPoses);
        break;
      }
      if (poses.size() == poses.capacity())
        poses.reserve(std::min(poses.capacity() * 2, kMostPoses));
      poses.push_back(pose);
    }
  } catch (const std::bad_alloc&) {
    fclose(file);
    std::vector<CameraPose>().swap(poses);
    return Status::out_of_memory();
  }
  fclose(file);
  if (!refusal.ok()) {
    std::vector<CameraPose>().swap(poses);
    return refusal;
  }
  if (poses.size() < 2) {
    std::vector<CameraPose>().swap(poses);
    return Status::failure("transforms file %s has < 2 frames (run analyze first)", path);
  }
  return Status();
}

Status find_transforms_in_settings(const char* path, const char* key, char* out) {
  out[0] = '\0';
  Status refusal;
  FILE* file = key ? open_for_reading(path, "settings", kMostSettingsBytes, &refusal) : nullptr;
  if (!file) return refusal;
  char line[kSettingsLineSize];
  while (fgets(line, sizeof line, file)) {
    if (beyond(file, kMostSettingsBytes)) {
      out[0] = '\0';
      refusal = too_large(path, "settings", kMostSettingsBytes);
      break;
    }
    if (!strstr(line, key)) continue;
    // The first colon of the line, wherever the key stands.
    const char* start = strchr(line, ':');
    if (!start) continue;
    ++start;
    while (*start == ' ' || *start == '"') ++start;
    // The value ends at the line's last quote, so a quote inside the path
    // survives, escaped or, in a file written before paths were escaped, not.
    const char* stop = strrchr(start, '"');
    if (!stop) continue;
    char value[kPathLimit + 1];
    if (!path_of_value(start, stop, value)) continue;
    strcpy(out, value);
  }
  fclose(file);
  return refusal;
}
