#include "render/metadata.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Matroska's statistics tags, with or without a language suffix
// ("BPS-eng"): true of the input's encoding, not of the output's.
constexpr const char* kStatisticsTags[] = {"BPS",
                                           "DURATION",
                                           "NUMBER_OF_FRAMES",
                                           "NUMBER_OF_BYTES",
                                           "_STATISTICS_WRITING_APP",
                                           "_STATISTICS_WRITING_DATE_UTC",
                                           "_STATISTICS_TAGS"};

bool is_statistics_tag(const char* key) {
  const char* dash = strchr(key, '-');
  const size_t length = dash ? static_cast<size_t>(dash - key) : strlen(key);
  for (const char* name : kStatisticsTags) {
    if (strlen(name) == length && strncasecmp(key, name, length) == 0) return true;
  }
  return false;
}

// Copies every tag but those `skip` names; a tag that cannot be stored
// (out of memory) is lost alone.
template <typename Skip>
void copy_tags(const AVDictionary* from, AVDictionary** to, Skip skip) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(from, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (!skip(e->key)) (void)av_dict_set(to, e->key, e->value, 0);
  }
}

bool is_encoder_tag(const char* key) { return strcasecmp(key, "encoder") == 0; }

// A chapter of the output, or null when it ends before the output starts
// or memory runs out; freed with the output context.
AVChapter* moved_chapter(const AVChapter* in, int64_t origin) {
  const int64_t shift = av_rescale_q(origin, AV_TIME_BASE_Q, in->time_base);
  if (in->end != AV_NOPTS_VALUE && in->end - shift <= 0) return nullptr;
  auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
  if (!out) return nullptr;
  out->id = in->id;
  out->time_base = in->time_base;
  out->start = std::max<int64_t>(0, in->start - shift);
  out->end = in->end == AV_NOPTS_VALUE ? in->end : in->end - shift;
  copy_tags(in->metadata, &out->metadata, [](const char*) { return false; });
  return out;
}

void copy_chapters(const AVFormatContext* input, int64_t origin, AVFormatContext* output) {
  if (input->nb_chapters == 0) return;
  auto** list = static_cast<AVChapter**>(av_calloc(input->nb_chapters, sizeof(AVChapter*)));
  if (!list) return;
  output->chapters = list;
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    AVChapter* c = moved_chapter(input->chapters[i], origin);
    if (c) list[output->nb_chapters++] = c;
  }
}

}  // namespace

void copy_container_metadata(const AVFormatContext* input, int64_t origin,
                             AVFormatContext* output) {
  copy_tags(input->metadata, &output->metadata, is_encoder_tag);
  copy_chapters(input, origin, output);
}

void copy_stream_metadata(const AVStream* input, AVStream* output, const char* encoder) {
  copy_tags(input->metadata, &output->metadata, [encoder](const char* key) {
    return is_statistics_tag(key) || (encoder && is_encoder_tag(key));
  });
  if (encoder) (void)av_dict_set(&output->metadata, "encoder", encoder, 0);
  // A rendered video or a copied stream is no still picture of the file.
  output->disposition =
      input->disposition & ~(AV_DISPOSITION_ATTACHED_PIC | AV_DISPOSITION_TIMED_THUMBNAILS);
}
