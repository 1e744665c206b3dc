// Writing what an encoder has ready into one stream of the output container.
#pragma once

#include "common/av_owners.h"

// Stamps from one time base to another; unset stamps stay unset.
void rescale_packet_times(AVPacket* packet, AVRational from, AVRational to);

// Writes every packet the encoder has ready to the stream; false at the
// first write that fails.
[[nodiscard]] bool write_encoded(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                                 int stream_index, AVPacket* packet);

// Writes one packet that the caller already received from the encoder.
[[nodiscard]] bool write_one_packet(AVCodecContext* encoder, AVFormatContext* output,
                                    AVStream* stream, int stream_index, AVPacket* packet);
