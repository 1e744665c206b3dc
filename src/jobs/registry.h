// Finished analyses by input path, and the temporary file names of jobs.
#pragma once

#include <cstdint>

#include "jobs/session.h"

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

// Fills the job's `transforms_path` and `tmp_settings_path` with names no
// other process generates: mrn_<pid>-<64 random bits in hex>_<n>.trf and
// ..._<n>_settings.json, n counting this process's jobs from 1, in $TMPDIR
// (an existing directory named by an absolute path) or else /tmp/. No file
// is created here: the analysis creates its files exclusively.
void gen_tmp_paths(Session* session);
