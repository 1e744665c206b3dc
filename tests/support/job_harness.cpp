/*
 * Starts jobs for tests on the real session table and waits for them to end. A request is copied
 * into a claimed slot first and the worker is started after that, so the worker finds its paths,
 * options and any early cancel request in place.
 */
#include "support/job_harness.h"

#include <chrono>
#include <thread>

#include "api/options.h"
#include "common/text.h"

StabilizeOptions default_stabilize_options() {
  StabilizeOptions options;
  default_options(&options);
  return options;
}

int claim_job(const char* kind, const JobRequest& request) {
  Session* claimed = session_alloc(kind);
  if (!claimed) return -1;
  Session& s = *claimed;
  copy_text(s.input_path, request.input.c_str());
  copy_text(s.output_path, request.output.c_str());
  copy_text(s.settings_path, request.settings.c_str());
  s.options = request.options;
  if (request.cancel_first) s.cancel_requested.store(1);
  return session_id(claimed);
}

int start_job(const char* kind, WorkerFn worker, const JobRequest& request) {
  const int slot = claim_job(kind, request);
  if (slot < 0) return slot;
  return session_start_worker(session_of(slot), worker);
}

int wait_ended(int job) {
  const Session* s = session_of(job);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (session_state(s) == JOB_RUNNING && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // After the time limit this still returns JOB_RUNNING, which callers can check for.
  return session_state(s);
}

void gated_worker(Session* s) {
  while (!g_gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stored before the session ends, so a test that has seen the end can read it.
  g_cancel_seen.store(cancel_requested(s) ? 1 : 0);
  session_end(s, {JOB_DONE});
}
