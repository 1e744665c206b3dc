// Feeds arbitrary bytes to the settings-file scan, with both keys.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "io/transforms_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = fuzz_input_file(data, size);
  for (const char* key : {"\"transforms\"", "\"transforms\":"}) {
    char out[1024];
    memset(out, 0x55, sizeof out);
    (void)find_transforms_in_settings(path, key, out);
    if (strnlen(out, sizeof out) == sizeof out) abort();  // always terminated inside
  }
  return 0;
}
