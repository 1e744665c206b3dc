// Feeds arbitrary bytes to the transforms-file reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_file.h"
#include "io/transforms_file.h"

// Aborts when a read that reports success yields fewer than two poses; refused input returns
// normally, whatever `poses` then holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CameraPose> poses;
  if (read_transforms(fuzz_input_file(data, size), poses).ok() && poses.size() < 2) abort();
  return 0;
}
