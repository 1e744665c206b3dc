// Feeds arbitrary bytes to the transforms-file reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/transforms_file.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
const char* input_file(const uint8_t* data, size_t size) {
  static int fd = memfd_create("fuzz_transforms", 0);
  static char path[64];
  if (fd < 0) abort();
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CameraPose> poses;
  if (read_transforms(input_file(data, size), poses) && poses.size() < 2) abort();
  return 0;
}
