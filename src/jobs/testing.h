// What only the tests and benchmarks of the job model reach: the tables
// behind the registry and the temporary names, and a way to make a thread
// start fail. In a namespace, so that even a static library defines no
// plain C name beside the twelve calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "jobs/registry.h"

namespace jobs_testing {

extern RegistryEntry g_registry[kRegistrySize];
// The last number a temporary name took; guarded by g_tmp_lock.
extern int32_t g_next_tmp;
extern std::mutex g_tmp_lock;

// The next session_start_worker fails as if the thread record could not be
// allocated.
extern std::atomic<bool> g_fail_next_thread_start;

}  // namespace jobs_testing
