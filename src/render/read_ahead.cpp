#include "render/read_ahead.h"

#include <algorithm>
#include <new>

namespace {

// What may be held: about a minute of a usual file, far more than any
// sensible interleaving puts between a stream's first packet and the others'.
constexpr size_t kMostPackets = 4096;
constexpr size_t kMostBytes = size_t{64} << 20;

bool has_time(const AVPacket* p) {
  return p->size > 0 && (p->pts != AV_NOPTS_VALUE || p->dts != AV_NOPTS_VALUE);
}

}  // namespace

Status ReadAhead::look_for(AVFormatContext* input, const std::vector<int>& wanted) {
  try {
    without_packets_ = wanted;
    size_t bytes = 0;
    while (!without_packets_.empty() && held_.size() < kMostPackets && bytes < kMostBytes) {
      PacketPtr packet(av_packet_alloc());
      if (!packet) return Status::out_of_memory();
      if (const int read = av_read_frame(input, packet.get()); read < 0) {
        end_ = read;
        break;
      }
      if (has_time(packet.get())) std::erase(without_packets_, packet->stream_index);
      bytes += static_cast<size_t>(packet->size);
      held_.push_back(std::move(packet));
    }
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory();
  }
  return Status();
}

int ReadAhead::read(AVFormatContext* input, AVPacket* packet) {
  if (!held_.empty()) {
    av_packet_move_ref(packet, held_.front().get());
    held_.pop_front();
    return 0;
  }
  return end_ < 0 ? end_ : av_read_frame(input, packet);
}
