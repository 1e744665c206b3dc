// The output's streams beside the video, made from the stream plan: each
// with its encoder where it is re-encoded, and what could not be kept.
#pragma once

#include <string>
#include <vector>

#include "common/av_owners.h"
#include "common/status.h"
#include "render/stream_plan.h"

struct KeptStream {
  StreamChoice choice;
  const AVStream* input = nullptr;
  AVStream* stream = nullptr;  // the output's
  CodecContextPtr encoder;     // AAC, or the text format's
  CodecContextPtr decoder;     // for text subtitles: their encoder starts from its styles
};

struct KeptStreams {
  std::vector<KeptStream> streams;  // in output order
  std::string left_out;             // "index:type:codec,...", the input streams not kept

  // How the output's audio streams are made, in their order: "aac,copy".
  std::string audio_ways() const;
};

// Adds the plan's streams to `output`, after the video stream, with the
// tags and dispositions of their input streams. A stream the output cannot
// take after all (a rate the AAC encoder refuses, a subtitle encoder that
// does not open) is left out and named. Failure: "oom".
Status add_kept_streams(const AVFormatContext* input, const std::vector<StreamChoice>& plan,
                        AVFormatContext* output, KeptStreams* kept);

// The tag of a stream the library encoded with `encoder`.
std::string encoder_tag(const char* encoder);
