// Opening an input for either pass and choosing its streams.
#include "analysis/input.h"

#include "common/av_owners.h"
#include "jobs/last_error.h"

namespace {
constexpr int kOpenFailed = -3;
constexpr int kErrorTextSize = 160;
}  // namespace

int open_input(const char* path, AVFormatContext** format_context, int* video_index,
               int* audio_index) {
  *video_index = -1;
  *audio_index = -1;
  int rc = avformat_open_input(format_context, path, nullptr, nullptr);
  if (rc < 0) {
    // The library has already released the context.
    char text[kErrorTextSize];
    av_strerror(rc, text, sizeof text);
    set_err("open input: %s", text);
    return kOpenFailed;
  }
  InputPtr input(*format_context);
  *format_context = nullptr;
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    set_err("no stream info");
    return kOpenFailed;
  }
  // The first stream of each kind wins; disposition and decoder
  // availability are not looked at, so a cover picture counts as video.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVMediaType type = input->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && *video_index < 0) *video_index = static_cast<int>(i);
    if (type == AVMEDIA_TYPE_AUDIO && *audio_index < 0) *audio_index = static_cast<int>(i);
  }
  if (*video_index < 0) {
    set_err("no video stream");
    return kOpenFailed;
  }
  *format_context = input.release();
  return 0;
}
