// Feeds arbitrary bytes as a media file, from memory, through the analysis
// pass and, when the analysis finishes, through the render loop. Truncated
// files, flipped bits and crafted container headers must end each job in a
// final state with a message: never a crash, a hang or a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "analysis/testing.h"
#include "api/options.h"
#include "common/text.h"
#include "io/input.h"
#include "jobs/session_table.h"
#include "jobs/temp_names.h"
#include "render/testing.h"

namespace {

// A job of the kind on a claimed slot, run on this thread.
Session* claim(const char* kind) {
  Session* s = session_alloc(kind);
  if (!s) abort();  // every job of an earlier input was freed
  copy_text(s->input_path, "fuzz-input");
  gen_tmp_paths(s->transforms_path, s->tmp_settings_path);
  return s;
}

// A final state, and a message for every failure.
void check_ended(const Session* s) {
  const int state = session_state(s);
  if (state != JOB_DONE && state != JOB_FAILED) abort();
  if (state == JOB_FAILED && s->error[0] == '\0') abort();
  if (state == JOB_DONE && s->frames < 2) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MediaSource source{.path = "fuzz-input", .data = data, .size = size};
  Session* analysis = claim("analyze");
  analyze_from(analysis, source, 1);
  check_ended(analysis);
  const bool analysed = session_state(analysis) == JOB_DONE;
  const std::string transforms = analysis->transforms_path;
  const std::string settings = analysis->tmp_settings_path;
  session_release(session_id(analysis));
  if (!analysed) return 0;

  Session* render = claim("stabilize");
  default_options(&render->options);
  copy_text(render->options.transforms, transforms.c_str());
  // A device is written in place: the fuzzer leaves no files behind.
  copy_text(render->output_path, "/dev/null");
  stabilize_from(render, source);
  check_ended(render);
  session_release(session_id(render));
  remove(transforms.c_str());
  remove(settings.c_str());
  return 0;
}
