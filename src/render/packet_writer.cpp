#include "render/packet_writer.h"

void rescale_packet_times(AVPacket* packet, AVRational from, AVRational to) {
  if (packet->pts != AV_NOPTS_VALUE) packet->pts = av_rescale_q(packet->pts, from, to);
  if (packet->dts != AV_NOPTS_VALUE) packet->dts = av_rescale_q(packet->dts, from, to);
  // A duration left in the encoder's units would be read in the stream's.
  if (packet->duration > 0) packet->duration = av_rescale_q(packet->duration, from, to);
}

bool write_one_packet(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      int stream_index, AVPacket* packet) {
  packet->stream_index = stream_index;
  // Every output picture lasts one tick of 1/F. Without a duration the
  // muxer cannot give the last picture one, and MP4 players then drop it.
  if (packet->duration <= 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
  rescale_packet_times(packet, encoder->time_base, stream->time_base);
  int written = av_interleaved_write_frame(output, packet);
  av_packet_unref(packet);
  return written >= 0;
}

bool write_encoded(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                   int stream_index, AVPacket* packet) {
  while (avcodec_receive_packet(encoder, packet) == 0) {
    if (!write_one_packet(encoder, output, stream, stream_index, packet)) return false;
  }
  return true;
}
