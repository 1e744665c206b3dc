// An FFmpeg result as a step's Status.
#pragma once

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include "common/status.h"

// Success for a result of 0 or more; "oom" for AVERROR(ENOMEM), which
// FFmpeg gives wherever an allocation failed; else the failure `message`.
inline Status av_status(int result, const char* message) {
  if (result >= 0) return Status();
  if (result == AVERROR(ENOMEM)) return Status::out_of_memory();
  return Status::failure("%s", message);
}
