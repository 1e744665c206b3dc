#include "jobs/registry.h"

#include <cstring>
#include <mutex>

#include "jobs/testing.h"

RegistryEntry jobs_testing::g_registry[kRegistrySize];

namespace {

using jobs_testing::g_registry;

// Guards every registry operation; never held across I/O, nor together
// with another lock.
std::mutex g_registry_lock;

RegistryEntry* find_in_use(const char* input_path) {
  for (RegistryEntry& e : g_registry)
    if (e.in_use && strcmp(e.input_path, input_path) == 0) return &e;
  return nullptr;
}

}  // namespace

void registry_record(const char* input_path, const char* transforms_path) {
  std::lock_guard<std::mutex> hold(g_registry_lock);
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
  std::lock_guard<std::mutex> hold(g_registry_lock);
  const RegistryEntry* e = find_in_use(input_path);
  if (!e) return false;
  copy_text(out, kPathSize, e->transforms_path);
  return true;
}

void registry_forget(const char* input_path) {
  std::lock_guard<std::mutex> hold(g_registry_lock);
  if (RegistryEntry* e = find_in_use(input_path)) e->in_use = 0;
}
