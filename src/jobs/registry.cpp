#include "jobs/registry.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "jobs/testing.h"

RegistryEntry g_registry[kRegistrySize];
int32_t g_next_tmp = 0;
std::mutex g_tmp_lock;

namespace {
constexpr const char* kTmpDir = "/tmp/";

RegistryEntry* find_in_use(const char* input_path) {
  for (RegistryEntry& e : g_registry)
    if (e.in_use && strcmp(e.input_path, input_path) == 0) return &e;
  return nullptr;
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
  {
    std::lock_guard<std::mutex> hold(g_tmp_lock);
    n = ++g_next_tmp;
  }
  snprintf(session->tmp_settings_path, kPathSize, "%s%smrn_%d_settings.json", kTmpDir, "", n);
  snprintf(session->transforms_path, kPathSize, "%s%smrn_%d.trf", kTmpDir, "", n);
}
