// The options document of a stabilize job.
#pragma once

#include "common/status.h"
#include "jobs/stabilize_options.h"

// Zeroes the record, then writes the defaults: "smooth", strength 5, no
// crop "max", sharpening and audio on, no transforms or settings file; no
// CRF or bit rate given, preset "fast", audio re-encoded as AAC, every
// stream kept, an output that replaces what stands at its path, and the
// moving average as the camera path.
void default_options(StabilizeOptions* out);

// Defaults, then the recognised keys of `json` (null or empty keeps the
// defaults). Lenient about content, strict about syntax: a failure when the
// text is not one valid JSON document ("bad options_json"), and when a path
// would not fit whole ("transforms path too long", "settings path too
// long") or holds a NUL byte, so no job ever opens a shortened path.
Status parse_options(const char* json, StabilizeOptions* out);
