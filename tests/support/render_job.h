// Stabilize jobs for tests of the output: a still camera path (so no
// analysis is needed), the job run to its end, what it reported, and the
// command-line tools reading its output as players and probes do.
#pragma once

#include <string>

#include "jobs/session.h"

struct StabilizeRun {
  int state = 0;
  std::string error;
  int frames = 0;
  double duration_s = 0;
  std::string result;  // the result document
};

// A transforms file of `frames` poses at rest, next to `input`.
std::string write_still_path(const std::string& input, int frames, int width, int height);

// Runs a stabilize job on the real pass; `options.transforms` is set to the
// still path when empty.
StabilizeRun run_stabilize(const std::string& input, const std::string& output,
                           StabilizeOptions options, int frames, int width, int height);

// A shell command's standard output; `status` gets its exit status.
std::string command_output(const std::string& command, int* status = nullptr);

// What ffmpeg says decoding the whole file, as a player would: "" when
// nothing went wrong.
std::string play_errors(const std::string& path);
