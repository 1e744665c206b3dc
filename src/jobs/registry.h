// Finished analyses by input path: where each one's transforms file is.
#pragma once

#include <cstdint>

#include "common/text.h"

constexpr int kRegistrySize = 8;

struct RegistryEntry {
  char input_path[kPathSize];
  char transforms_path[kPathSize];
  int32_t in_use;
};

void registry_record(const char* input_path, const char* transforms_path);
// Copies the registered transforms path into out (kPathSize bytes); false when none.
bool registry_find(const char* input_path, char* out);
void registry_forget(const char* input_path);
