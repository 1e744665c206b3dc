#include "jobs/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/random_bits.h"
#include "common/text.h"
#include "jobs/testing.h"

RegistryEntry g_registry[kRegistrySize];
int32_t g_next_tmp = 0;
std::mutex g_tmp_lock;

namespace {
constexpr const char* kDefaultTmpDir = "/tmp/";

RegistryEntry* find_in_use(const char* input_path) {
  for (RegistryEntry& e : g_registry)
    if (e.in_use && strcmp(e.input_path, input_path) == 0) return &e;
  return nullptr;
}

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
bool fill_names(Session* session, const char* dir, const char* tag, int n) {
  const size_t length = strlen(dir);
  const char* separator = length > 0 && dir[length - 1] == '/' ? "" : "/";
  const int settings = snprintf(session->tmp_settings_path, kPathSize,
                                "%s%smrn_%s_%d_settings.json", dir, separator, tag, n);
  const int transforms =
      snprintf(session->transforms_path, kPathSize, "%s%smrn_%s_%d.trf", dir, separator, tag, n);
  return settings > 0 && settings < kPathSize && transforms > 0 && transforms < kPathSize;
}

}  // namespace

void registry_record(const char* input_path, const char* transforms_path) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (RegistryEntry* e = find_in_use(input_path)) {
    copy_text(e->transforms_path, transforms_path);
    return;
  }
  // A new input always goes to the front; the last entry falls off.
  memmove(&g_registry[1], &g_registry[0], sizeof(RegistryEntry) * (kRegistrySize - 1));
  RegistryEntry& front = g_registry[0];
  memset(&front, 0, sizeof front);
  front.in_use = 1;
  copy_text(front.input_path, input_path);
  copy_text(front.transforms_path, transforms_path);
}

bool registry_find(const char* input_path, char* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  const RegistryEntry* e = find_in_use(input_path);
  if (!e) return false;
  copy_text(out, kPathSize, e->transforms_path);
  return true;
}

void registry_forget(const char* input_path) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (RegistryEntry* e = find_in_use(input_path)) e->in_use = 0;
}

void gen_tmp_paths(Session* session) {
  int n;
  char tag[sizeof g_tag.text];
  {
    std::lock_guard<std::mutex> hold(g_tmp_lock);
    n = ++g_next_tmp;
    copy_text(tag, process_tag());
  }
  // A name is never cut: under a directory too long for it, /tmp/ serves.
  if (!fill_names(session, tmp_dir(), tag, n)) (void)fill_names(session, kDefaultTmpDir, tag, n);
}
