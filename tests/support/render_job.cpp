#include "support/render_job.h"

#include <cstdio>
#include <vector>

#include "common/text.h"
#include "io/transforms_file.h"
#include "morvane.h"
#include "render/stabilize_pass.h"
#include "support/job_harness.h"

std::string write_still_path(const std::string& input, int frames, int width, int height) {
  const std::string path = input + ".trf";
  const std::vector<CameraPose> still(static_cast<size_t>(frames), CameraPose{0, 0, 0});
  // The writer creates its file exclusively, as for a generated name.
  remove(path.c_str());
  if (!write_transforms(path.c_str(), still.data(), frames, width, height, 30.0).ok()) return "";
  return path;
}

StabilizeRun run_stabilize(const std::string& input, const std::string& output,
                           StabilizeOptions options, int frames, int width, int height) {
  if (!options.transforms[0]) {
    copy_text(options.transforms, write_still_path(input, frames, width, height).c_str());
  }
  StabilizeRun run;
  const int job = start_job("stabilize", stabilize_thread,
                            {.input = input, .output = output, .options = options});
  if (job < 0) return run;
  run.state = wait_ended(job);
  const Session* s = session_of(job);
  run.error = s->error;
  run.frames = s->frames;
  run.duration_s = s->duration_s;
  run.result = morvane_result(job);
  morvane_free(job);
  return run;
}

std::string command_output(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::string play_errors(const std::string& path) {
  int status = 0;
  // Decoded frames keep the file's own clock: on the rounder clock of the
  // nominal rate, frames half a tick off it would collide in ffmpeg's null
  // output, which says nothing about the file.
  std::string errors = command_output(
      "ffmpeg -nostdin -v error -i '" + path + "' -enc_time_base:v -1 -f null - 2>&1", &status);
  if (status != 0 && errors.empty()) errors = "ffmpeg failed";
  return errors;
}
