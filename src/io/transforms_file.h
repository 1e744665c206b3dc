// The transforms file (camera path) and the settings file of an analysis.
#pragma once

#include <vector>

#include "common/status.h"
#include "io/camera_pose.h"

// "measured", "unmeasured" or "cut", as the transforms file writes them.
const char* motion_state_name(MotionState state);

// Both writers check every write and the close, and fail when the file
// could not be written completely: "cannot write transforms %s", "cannot
// write settings %s" (cut at 127 bytes). The transforms path, and a
// generated settings path, are generated names: the file is created
// exclusively (mode 0600) and never through a link, so whatever already
// stands at the name fails the write. A settings path that the caller named
// is created or truncated normally. `created` (may be null) tells whether
// the writer created the file, also when writing it then failed.
Status write_transforms(const char* path, const CameraPose* poses, int count, int width, int height,
                        double fps, bool* created = nullptr);
// The settings file records the analysis's scores as they are given.
struct SettingsFacts {
  const char* input_path;
  int width, height;
  double fps;
  int frames;
  double shakiness;
  double max_shift_px;
  int suggested_strength;
  const char* transforms_path;
};
Status write_settings(const char* path, const SettingsFacts& facts, bool generated_path,
                      bool* created = nullptr);

// Each pose line ends with the confidence and the state of the step into
// the pose, after the four numbers that readers of earlier files take;
// they ignore the rest.
//
// Loads the poses (at least 2) into `poses`, with the confidence and state
// where a line gives them. Failures: "cannot read transforms %s (run
// analyze first)", "transforms file %s has < 2 frames (run analyze first)",
// "oom" (out of memory); and refusals of what no analysis wrote:
// "transforms file %s is not a regular file", "transforms file %s is larger
// than %lld bytes", "transforms file %s has more than %zu frames",
// "transforms file %s: the pose of frame %d is not a finite number within
// +-1e12" (a NaN or an infinity, which would black out frames).
Status read_transforms(const char* path, std::vector<CameraPose>& poses);

// The transforms path named in a settings file (out holds 1024 bytes);
// empty when the file cannot be opened or holds no usable line. key is
// "\"transforms\"" or "\"transforms\":". The only failure is a refusal of
// a file that is no regular file or too large to be a settings file
// ("settings file %s is not a regular file", "settings file %s is larger
// than %lld bytes").
Status find_transforms_in_settings(const char* path, const char* key, char* out);
