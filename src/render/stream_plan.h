// What becomes of each of the input's streams beside the video the pass
// renders: carried into the output (re-encoded, copied, converted), or left
// out, and then named in the result when the job's rules asked for it.
#pragma once

#include <string>
#include <vector>

#include "common/av_owners.h"
#include "jobs/stabilize_options.h"

enum class StreamWay {
  kNotAsked,     // outside the job's rules (audio "none", streams "first"): not reported
  kLeftOut,      // asked for, but the output cannot hold it: named in the result
  kEncodeAudio,  // decoded and re-encoded as AAC stereo, or Opus where the container takes no AAC
  kCopy,         // its packets carried unchanged
  kConvertText,  // text subtitles re-encoded in a text format the container takes
  kAttach,       // an attachment (a font) carried with the container's header
};

struct StreamChoice {
  int input_index = -1;
  StreamWay way = StreamWay::kNotAsked;
  AVCodecID codec = AV_CODEC_ID_NONE;  // what the output stream holds
};

struct StreamRules {
  AudioMode audio = AUDIO_AAC;  // AUDIO_NONE: no audio stream at all
  StreamSet streams = STREAMS_ALL;
  int first_audio = -1;  // the input's first audio stream, the one STREAMS_FIRST keeps
  // Streams the input was read ahead for and gave no packet of: copied,
  // they would be declared and left empty, so they are re-encoded instead.
  std::vector<int> without_packets{};
};

// Whether the container takes a stream of this codec.
bool container_takes(const AVOutputFormat* format, AVCodecID codec);

// The audio streams the rules ask to copy: the ones whose packets are
// looked for before the plan is made.
std::vector<int> audio_to_copy(const AVFormatContext* input, const StreamRules& rules);

// One choice per input stream other than `video_index`, in input order.
std::vector<StreamChoice> plan_streams(const AVFormatContext* input, int video_index,
                                       const AVOutputFormat* format, const StreamRules& rules);

// Appends "index:type:codec" for an input stream that could not be kept to
// a comma-separated list.
void name_left_out(const AVStream* stream, std::string* list);
