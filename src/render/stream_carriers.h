// The work on the kept streams' packets while the video is rendered: each
// input packet of a kept stream goes to its stream's carrier, which
// re-encodes, copies or converts it into the output.
#pragma once

#include <memory>
#include <vector>

#include "common/av_owners.h"
#include "common/status.h"
#include "render/audio.h"
#include "render/kept_streams.h"
#include "render/packet_writer.h"
#include "render/stream_copy.h"

class StreamCarriers {
 public:
  // The decoders, resamplers and copy queues of every kept stream, writing
  // into `output` through `gate` (re-encoded sound uses `packet`, the
  // output packet shared with the video). Failures: "oom", "adec open
  // failed", "swr init failed".
  Status open(const AVFormatContext* input, AVFormatContext* output, KeptStreams& kept,
              PacketGate* gate, AVPacket* packet);

  // The video's start, `origin` in `time_base`: every kept stream is
  // stamped from it, and what waited for it is written.
  void start(int64_t origin, AVRational time_base);

  // Carries one input packet; false when its stream is not kept.
  bool carry(const AVPacket* packet);

  // At the end of the input; `video_seconds` is how long the output's
  // video plays (see drain_audio).
  void drain(double video_seconds);

 private:
  struct Carrier {
    std::unique_ptr<AudioCarry> audio;  // re-encoded sound
    std::unique_ptr<StreamCopy> copy;   // anything copied or converted
  };
  std::vector<Carrier> carriers_;
  std::vector<int> route_;  // by input stream index: the carrier, or -1
};
