#include "jobs/last_error.h"
#include "morvane.h"

// Placeholder until the probe lands; the argument checks are final.
extern "C" int morvane_probe(const char* input_path, const char** out_json) {
  clear_last_error();
  if (!out_json) {
    set_err("out_json NULL");
    return 0;
  }
  *out_json = nullptr;
  if (!input_path || !*input_path) {
    set_err("empty input path");
    return 0;
  }
  set_err("probe not implemented");
  return 0;
}
