// Feeds arbitrary bytes to the settings-file scan, with both keys.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/transforms_file.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
const char* input_file(const uint8_t* data, size_t size) {
  static int fd = memfd_create("fuzz_settings", 0);
  static char path[64];
  if (fd < 0) abort();
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = input_file(data, size);
  for (const char* key : {"\"transforms\"", "\"transforms\":"}) {
    char out[1024];
    memset(out, 0x55, sizeof out);
    find_transforms_in_settings(path, key, out);
    if (strnlen(out, sizeof out) == sizeof out) abort();  // always terminated inside
  }
  return 0;
}
