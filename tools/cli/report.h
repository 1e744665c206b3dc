// `stabilize --report`: what the render did to each frame, as JSON, CSV or
// an SVG plot, computed by the library's own path code so that it is
// exactly what the render used, beside the motion measured on the result.
#pragma once

#include <string>
#include <vector>

#include "files.h"
#include "io/transforms_file.h"

struct ReportFacts {
  std::string input, output;
  std::string transforms;  // the --transforms file; empty when the command's own analysis made it
  int width = 0, height = 0;
  double fps = 0;
  int strength = 5;
  int32_t path = 1;  // PathKind the render was asked for: the optimal path unless --path average
  bool crop_max = false;
  int frames = 0;  // rendered frames; those past the path's end reuse its last transform
  double input_shakiness = 0;
  double output_shakiness = 0;
  std::vector<CameraPose> camera;  // the input's path, as the render read it
  std::vector<CameraPose> result;  // the output's own path, measured after the render
};

struct ReportOutcome {
  std::string failed;                 // empty on success, else the failure, naming the file
  std::vector<std::string> warnings;  // what makes the measurement doubtful, one sentence each
};

// Writes each file in the form its extension names. Each file appears
// whole or not at all.
ReportOutcome write_reports(const ReportFacts& facts, const std::vector<std::string>& files,
                            const WriteRules& rules);
