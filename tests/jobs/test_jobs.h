// Jobs with workers of the tests' own, started on real slots and threads.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "jobs/session.h"

// Claims a slot, copies the paths and starts `worker` on it as a start call would.
inline int start_test_job(const char* kind, WorkerFn worker, const char* input = "in.mp4",
                          const char* settings = nullptr, const char* output = nullptr) {
  const int slot = session_alloc(kind);
  if (slot < 0) return slot;
  Session& s = g_sessions[slot];
  copy_text(s.input_path, input);
  copy_text(s.settings_path, settings);
  copy_text(s.output_path, output);
  return session_start_worker(slot, worker);
}

inline void wait_ended(int job) {
  while (session_state(&g_sessions[job]) == JOB_RUNNING)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Workers held until the test opens the gate; then they finish done.
inline std::atomic<bool> g_gate_open{false};
inline std::atomic<int> g_cancel_seen{-1};

inline void gated_worker(Session* s) {
  while (!g_gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_cancel_seen.store(cancel_requested(s) ? 1 : 0);
  session_finish(s, JOB_DONE);
}
