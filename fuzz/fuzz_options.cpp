// Feeds arbitrary text to the options parser and checks the record it leaves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/options.h"

// Aborts, which the fuzzer reports as a crash, when a successful parse leaves a field out of
// range; rejected text ends the run unchecked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at the first NUL
  StabilizeOptions o;
  // Makes a field the parser never set show up: a flag would read 0xAAAAAAAA, neither 0 nor 1.
  memset(&o, 0xAA, sizeof o);
  if (!parse_options(text.c_str(), &o).ok()) return 0;
  if (strcmp(o.mode, "smooth") != 0 && strcmp(o.mode, "optical") != 0) abort();
  if (o.strength < 0 || o.strength > 10) abort();
  for (int32_t flag : {o.crop_max, o.sharpen, o.keep_audio, o.overwrite})
    if (flag != 0 && flag != 1) abort();
  if (memchr(o.transforms, 0, sizeof o.transforms) == nullptr) abort();
  if (memchr(o.settings, 0, sizeof o.settings) == nullptr) abort();
  // Negating the whole range test also catches NaN, which fails both comparisons.
  if (o.crf != -1.0 && !(o.crf >= 0.0 && o.crf <= 51.0)) abort();
  if (o.bit_rate != 0 && (o.bit_rate < 1000 || o.bit_rate > 2'000'000'000)) abort();
  if (o.audio != AUDIO_NONE && o.audio != AUDIO_AAC && o.audio != AUDIO_COPY) abort();
  if (memchr(o.preset, 0, sizeof o.preset) == nullptr) abort();
  return 0;
}
