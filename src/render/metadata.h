// What the output keeps of the input's description: the container's tags
// and chapters, and each kept stream's tags and disposition.
#pragma once

#include <cstdint>

#include "common/av_owners.h"

// The input's global tags (creation time, location, title...) and its
// chapters, moved by `origin` (AV_TIME_BASE units: where the output's time
// 0 lies on the input's clock) and cut at the output's start. The writing
// library names itself ("encoder"): the input's tag of that name is not
// kept. Containers that hold no chapters leave them out.
void copy_container_metadata(const AVFormatContext* input, int64_t origin, AVFormatContext* output);

// A stream's tags (language, title, handler) and disposition. `encoder`
// names what made a re-encoded stream; null keeps a copied stream's own.
// Tags that describe the old encoding alone (Matroska's statistics) go.
void copy_stream_metadata(const AVStream* input, AVStream* output, const char* encoder);
