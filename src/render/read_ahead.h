// Packets read before the output is made. Whether the demuxer ever gives a
// packet of a stream that a damaged file declares is known only by reading;
// a stream copied into the output would otherwise be declared and left
// empty. The render loop takes the packets read here first, then reads on.
#pragma once

#include <deque>
#include <vector>

#include "common/av_owners.h"
#include "common/status.h"

class ReadAhead {
 public:
  // Reads until every stream in `wanted` has given a packet with a time,
  // the input ends, or what is held reaches a bound (a badly interleaved
  // file's stream then counts as giving none). The one failure: "oom".
  Status look_for(AVFormatContext* input, const std::vector<int>& wanted);

  // The streams of `wanted` that gave no packet while looking.
  const std::vector<int>& without_packets() const { return without_packets_; }

  // The next packet, as av_read_frame gives it: one read ahead first.
  int read(AVFormatContext* input, AVPacket* packet);

 private:
  std::deque<PacketPtr> held_;
  std::vector<int> without_packets_;
  int end_ = 0;  // what ended the look when the input did: it ends the loop too
};
