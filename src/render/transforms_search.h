// Which transforms file a stabilize job reads: the options, the registry of
// finished analyses, the settings files and the job's own name, in turn.
#pragma once

#include "common/status.h"

// Where a stabilize job may find its camera path: the job's texts.
struct TransformsSearch {
  const char* input_path;         // the registry's key
  const char* transforms_option;  // the options' `transforms`
  const char* settings_option;    // the options' `settings`
  const char* job_transforms;     // the job's own `transforms_path`
  const char* settings_path;
  const char* tmp_settings_path;
};

// Which source named the transforms file.
enum class TransformsSource {
  kNone,
  // The options' transforms, the registry or the options' settings file:
  // the job's `transforms_path` becomes this path.
  kElsewhere,
  kJobName,   // the job's own `transforms_path`
  kSettings,  // the job's settings file; its `transforms_path` stays
};

// Writes the path of the transforms file to read into `chosen` (1024
// bytes) and where it came from into `source`: kNone when no source names
// one. The only failure is the refusal of a settings file that is no
// regular file or too large.
Status resolve_transforms_path(const TransformsSearch& search, char* chosen,
                               TransformsSource* source);
