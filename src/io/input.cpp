// Opening an input for either pass and choosing its streams.
#include "io/input.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kErrorTextSize = 160;
constexpr char kFileScheme[] = "file:";
}  // namespace

Status open_demuxer(const MediaSource& source, const CancelFlag* cancel, MediaIo* io,
                    InputPtr* input) {
  input->reset();
  Status reader = source.data ? io->open_memory(source.data, source.size)
                              : io->open_file(source.path, cancel, source.regular_only);
  if (!reader.ok()) return Status::failure("open input: %s", reader.message());
  InputPtr opened(avformat_alloc_context());
  if (!opened) return Status::out_of_memory();
  if (Status attached = io->attach(opened.get()); !attached.ok()) return attached;
  // The name, given as what it is, a local file, still guides the choice of
  // demuxer by its extension and the demuxers' buffering; it is never opened.
  // A path that opened is shorter than PATH_MAX, so it fits.
  char url[sizeof kFileScheme + PATH_MAX];
  const int length =
      snprintf(url, sizeof url, "%s%s", kFileScheme, source.data ? "memory" : source.path);
  if (length < 0 || static_cast<size_t>(length) >= sizeof url)
    return Status::failure("open input: %s", strerror(ENAMETOOLONG));
  AVFormatContext* raw = opened.release();
  int rc = avformat_open_input(&raw, url, nullptr, nullptr);
  if (rc < 0) {
    // The library has already released the context.
    char text[kErrorTextSize];
    av_strerror(rc, text, sizeof text);
    return Status::failure("open input: %s", text);
  }
  input->reset(raw);
  return Status();
}

namespace {

Status open_streams(const MediaSource& source, const CancelFlag* cancel, MediaIo* io,
                    InputPtr* input, int* video_index, int* audio_index) {
  InputPtr opened;
  if (Status demuxer = open_demuxer(source, cancel, io, &opened); !demuxer.ok()) return demuxer;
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

}  // namespace

Status open_input(const MediaSource& source, const CancelFlag* cancel, MediaIo* io, InputPtr* input,
                  int* video_index, int* audio_index) {
  *video_index = -1;
  *audio_index = -1;
  input->reset();
  Status opened = open_streams(source, cancel, io, input, video_index, audio_index);
  // A wait that the cancel request cut short is no failure of the input.
  if (!opened.ok() && io->interrupted()) return Status::cancellation();
  return opened;
}
