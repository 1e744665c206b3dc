/*
 * Derives the process's first job number from its pid: 4321 gives 4321000.
 */
#include "support/tmp_names.h"

#include <unistd.h>

#include <mutex>

#include "jobs/testing.h"

void isolate_tmp_names() {
  std::lock_guard<std::mutex> hold(g_tmp_lock);
  g_next_tmp = static_cast<int32_t>(getpid() % 100000) * 1000;
}
