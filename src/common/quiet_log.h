// FFmpeg's log belongs to the host: the library never changes its level or
// callback. Its own contexts log one step lower instead, so their info
// chatter (libx264's banner and statistics, the AAC encoder's averages)
// falls below FFmpeg's default level, while warnings still show (as info)
// and errors too (as warnings). Demuxers, muxers and scalers have no such
// offset; on the library's paths they log nothing below a warning.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

constexpr int kQuietLogOffset = AV_LOG_VERBOSE - AV_LOG_INFO;

inline void quiet_log(AVCodecContext* context) { context->log_level_offset = kQuietLogOffset; }
