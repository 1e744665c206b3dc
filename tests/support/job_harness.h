// Jobs on real slots and threads, started the way the start calls start
// them: with the passes themselves or with workers of a test's own.
#pragma once

#include <atomic>
#include <string>

#include "jobs/session_table.h"

// What a start call copies into the slot before the worker runs.
struct JobRequest {
  std::string input = "in.mp4";
  std::string output{};
  std::string settings{};
  StabilizeOptions options{};  // all zero, as for an analysis job
  bool cancel_first = false;   // the cancel request is there before the worker starts
};

// The options of a stabilize job whose start call got no document.
StabilizeOptions default_stabilize_options();

// Claims a slot of the kind and fills it from the request; no temporary
// names, no worker. -1 when all slots are in use.
int claim_job(const char* kind, const JobRequest& request = {});

// claim_job, then the temporary names and the worker thread as a start call
// makes them. The job id, or -1 (table full) or -9 (no thread).
int start_job(const char* kind, WorkerFn worker, const JobRequest& request = {});

// Waits until the job has left JOB_RUNNING, five minutes at most, and
// returns its state.
int wait_ended(int job);

// Workers held until the test opens the gate; then they finish done.
inline std::atomic<bool> g_gate_open{false};
inline std::atomic<int> g_cancel_seen{-1};
void gated_worker(Session* s);
