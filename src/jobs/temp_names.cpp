#include "jobs/temp_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/random_bits.h"
#include "common/text.h"
#include "jobs/testing.h"

int32_t jobs_testing::g_next_tmp = 0;
std::mutex jobs_testing::g_tmp_lock;

namespace {

using jobs_testing::g_next_tmp;
using jobs_testing::g_tmp_lock;
constexpr const char* kDefaultTmpDir = "/tmp/";

// The part of every generated name that belongs to this process: its id and
// 64 random bits, so no other process produces the same names, and nobody
// can plant a file at a name before the job creates it. A forked child
// draws its own. Guarded by g_tmp_lock.
struct ProcessTag {
  pid_t pid = 0;
  char text[40] = "";
};
ProcessTag g_tag;

const char* process_tag() {
  const pid_t pid = getpid();
  if (g_tag.pid != pid) {
    snprintf(g_tag.text, sizeof g_tag.text, "%d-%016" PRIx64, static_cast<int>(pid), random_bits());
    g_tag.pid = pid;
  }
  return g_tag.text;
}

// $TMPDIR when it names an existing directory by an absolute path, else
// /tmp/. Read at every generation, so a host may set it before its jobs.
const char* tmp_dir() {
  const char* dir = getenv("TMPDIR");
  struct stat st;
  if (!dir || dir[0] != '/' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return kDefaultTmpDir;
  return dir;
}

// Both names in one directory; false when one would not fit whole.
bool fill_names(char* transforms, char* settings, const char* dir, const char* tag, int n) {
  const size_t length = strlen(dir);
  const char* separator = length > 0 && dir[length - 1] == '/' ? "" : "/";
  const int settings_length =
      snprintf(settings, kPathSize, "%s%smrn_%s_%d_settings.json", dir, separator, tag, n);
  const int transforms_length =
      snprintf(transforms, kPathSize, "%s%smrn_%s_%d.trf", dir, separator, tag, n);
  return settings_length > 0 && settings_length < kPathSize && transforms_length > 0 &&
         transforms_length < kPathSize;
}

}  // namespace

void gen_tmp_paths(char* transforms, char* settings) {
  int n;
  char tag[sizeof g_tag.text];
  {
    std::lock_guard<std::mutex> hold(g_tmp_lock);
    n = ++g_next_tmp;
    copy_text(tag, process_tag());
  }
  // A name is never cut: under a directory too long for it, /tmp/ serves,
  // where every name fits.
  if (!fill_names(transforms, settings, tmp_dir(), tag, n))
    (void)fill_names(transforms, settings, kDefaultTmpDir, tag, n);
}
