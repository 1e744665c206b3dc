// Opening an input for either pass and choosing its streams.
#include "analysis/input.h"

namespace {
constexpr int kErrorTextSize = 160;
}  // namespace

Status open_input(const char* path, InputPtr* input, int* video_index, int* audio_index) {
  *video_index = -1;
  *audio_index = -1;
  input->reset();
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path, nullptr, nullptr);
  if (rc < 0) {
    // The library has already released the context.
    char text[kErrorTextSize];
    av_strerror(rc, text, sizeof text);
    return Status::failure("open input: %s", text);
  }
  InputPtr opened(raw);
  if (avformat_find_stream_info(opened.get(), nullptr) < 0)
    return Status::failure("no stream info");
  // The first stream of each kind wins; disposition and decoder
  // availability are not looked at, so a cover picture counts as video.
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    const AVMediaType type = opened->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && *video_index < 0) *video_index = static_cast<int>(i);
    if (type == AVMEDIA_TYPE_AUDIO && *audio_index < 0) *audio_index = static_cast<int>(i);
  }
  if (*video_index < 0) return Status::failure("no video stream");
  *input = std::move(opened);
  return Status();
}
