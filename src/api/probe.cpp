// morvane_probe: a media file's basic properties as JSON, on the calling
// thread, without a job.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "api/last_error.h"
#include "api/replies.h"
#include "common/av_owners.h"
#include "common/escaped_exception.h"
#include "common/text.h"
#include "io/input.h"
#include "io/media_io.h"
#include "morvane.h"

namespace {

constexpr int kProbeJsonSize = 2048;
constexpr int kCodecNameSize = 64;
constexpr double kDefaultFps = 30.0;

// Each thread has its own reply, so a returned pointer stays good until the same thread's next
// successful probe rewrites the text.
thread_local char g_probe_json[kProbeJsonSize];

struct ProbeFacts {
  // These initial values are what the document reports when the file yields nothing better: a
  // stream with neither rate usable reads as 30 fps.
  double fps = kDefaultFps;
  double duration = 0;
  int width = 0;
  int height = 0;
  char codec[kCodecNameSize] = "?";
  bool has_audio = false;
  int64_t size = 0;
  int64_t bit_rate = 0;
};

// A positive num/den rate, or 0 when the rate is unset or unusable.
double usable_rate(AVRational rate) {
  if (rate.den <= 0) return 0;
  // The division is done in double, so 30000/1001 gives 29.97 rather than 29; a zero or negative
  // numerator ends as 0.
  const double value = static_cast<double>(rate.num) / rate.den;
  return value > 0 ? value : 0;
}

// Fills the facts from the container first and the video stream second, leaving a default where
// both fail. It needs the stream information already found.
void gather(const AVFormatContext *input, const AVStream *video, const char *path,
            ProbeFacts *facts) {
  if (double rate = usable_rate(video->avg_frame_rate); rate > 0) {
    facts->fps = rate;
  } else if (double fallback = usable_rate(video->r_frame_rate); fallback > 0) {
    facts->fps = fallback;
  }

  if (input->duration != AV_NOPTS_VALUE) {
    // The container counts in AV_TIME_BASE units, microseconds: 12500000 becomes 12.5 s.
    facts->duration = static_cast<double>(input->duration) / AV_TIME_BASE;
  } else if (video->duration != AV_NOPTS_VALUE) {
    // A stream counts in its own time base instead: 450000 ticks of 1/90000 make 5 s.
    facts->duration = static_cast<double>(video->time_base.num) / video->time_base.den *
                      static_cast<double>(video->duration);
  }
  // Neither knows it (a raw stream): 0, not the unset stamp's -9.2e18 s.

  facts->width = video->codecpar->width;
  facts->height = video->codecpar->height;
  const char *name = avcodec_get_name(video->codecpar->codec_id);
  copy_text(facts->codec, name && *name ? name : "?");

  struct stat info;
  facts->size = stat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;

  // The container's rate covers all streams together; the video stream's own rate stands in only
  // when that is unset, and a negative one leaves 0.
  if (input->bit_rate > 0) {
    facts->bit_rate = input->bit_rate;
  } else if (video->codecpar->bit_rate >= 0) {
    facts->bit_rate = video->codecpar->bit_rate;
  }
}

const char *write_document(const ProbeFacts &facts) {
  char *cursor = g_probe_json;
  // The last byte of the buffer, not one past it: put_text may place its terminator there.
  char *end = g_probe_json + kProbeJsonSize - 1;
  put_text(&cursor, end, "{");
  put_kv_s(&cursor, end, "ok", "true", 0);
  put_kv_d(&cursor, end, "duration_s", 3, facts.duration);
  put_kv_i(&cursor, end, "width", facts.width);
  put_kv_i(&cursor, end, "height", facts.height);
  put_kv_d(&cursor, end, "fps", 3, facts.fps);
  put_text(&cursor, end, ",\"%s\":%s", "has_audio", facts.has_audio ? "true" : "false");
  put_kv_s(&cursor, end, "codec", facts.codec, 1);
  put_kv_i(&cursor, end, "size_bytes", facts.size);
  put_kv_i(&cursor, end, "bitrate", facts.bit_rate);
  put_text(&cursor, end, "}");
  return g_probe_json;
}

int probe(const char *input_path, const char **out_json) {
  if (!input_path || !*input_path) {
    set_err("empty input path");
    return 0;
  }

  // A local regular file only: the probe has no cancel, so it never waits
  // on a pipe or a device, and it opens nothing that the file names.
  MediaIo io;
  // Declared after `io`, so on every early return the demuxer is closed before `io` is destroyed.
  InputPtr input;
  if (Status opened =
          open_demuxer({.path = input_path, .regular_only = true}, nullptr, &io, &input);
      !opened.ok()) {
    set_err("%s", opened.message());
    return 0;
  }
  // Reads some packets to fill in what the header leaves open, so it must come before the streams
  // are examined.
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    set_err("no stream info in %s", input_path);
    return 0;
  }

  ProbeFacts facts;
  const AVStream *video = nullptr;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVMediaType type = input->streams[i]->codecpar->codec_type;
    // The first video stream wins, but the loop runs on because an audio stream may follow it.
    if (type == AVMEDIA_TYPE_VIDEO && !video) video = input->streams[i];
    if (type == AVMEDIA_TYPE_AUDIO) facts.has_audio = true;
  }
  if (!video) {
    set_err("no video stream");
    return 0;
  }
  gather(input.get(), video, input_path, &facts);
  // The facts are copies, the codec name included, so the file can be closed before the document
  // is written.
  input.reset();

  *out_json = write_document(facts);
  return 1;
}

}  // namespace

extern "C" int morvane_probe(const char *input_path, const char **out_json) {
  clear_last_error();
  if (!out_json) {
    set_err("out_json NULL");
    return 0;
  }
  *out_json = nullptr;
  // An exception must not cross the C boundary: it becomes the last error and a return of 0.
  try {
    return probe(input_path, out_json);
  } catch (...) {
    set_err("%s", escaped_exception_message());
  }
  *out_json = nullptr;
  return 0;
}
