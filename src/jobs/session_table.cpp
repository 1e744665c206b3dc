#include "jobs/session_table.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "common/text.h"
#include "jobs/registry.h"
#include "jobs/temp_names.h"
#include "jobs/testing.h"

std::atomic<bool> jobs_testing::g_fail_next_thread_start{false};

struct JobThread {
  std::thread handle;
  WorkerFn worker = nullptr;
  Session* session = nullptr;
};

namespace {

Session g_sessions[kMaxSessions];
// Guards claiming a slot; never held across I/O.
std::mutex g_lock;

// The atomics cannot be assigned as a whole; the record can.
void reset_slot(Session& s) {
  static_cast<JobRecord&>(s) = JobRecord{};
  s.state.store(0, std::memory_order_relaxed);
  s.cancel_requested.store(0, std::memory_order_relaxed);
  s.percent.store(0, std::memory_order_relaxed);
  s.frames_done.store(0, std::memory_order_relaxed);
  s.frames_total.store(0, std::memory_order_relaxed);
  s.pass.store(0, std::memory_order_relaxed);
  s.result_ready.store(0, std::memory_order_relaxed);
}

void thread_entry(JobThread* job_thread) { job_thread->worker(job_thread->session); }

}  // namespace

Session* session_alloc(const char* kind) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (Session& s : g_sessions) {
    if (s.in_use.load(std::memory_order_acquire) != 0) continue;
    reset_slot(s);
    // The slot reads as a running job of its kind the moment it is in use.
    copy_text(s.kind, kind);
    s.state.store(JOB_RUNNING, std::memory_order_relaxed);
    s.in_use.store(1, std::memory_order_release);
    return &s;
  }
  return nullptr;
}

int session_id(const Session* session) { return static_cast<int>(session - g_sessions); }

Session* session_of(int job) {
  if (static_cast<unsigned>(job) >= static_cast<unsigned>(kMaxSessions)) return nullptr;
  Session* s = &g_sessions[job];
  return s->in_use.load(std::memory_order_acquire) ? s : nullptr;
}

int session_start_worker(Session* s, WorkerFn worker) {
  gen_tmp_paths(s->transforms_path, s->tmp_settings_path);
  JobThread* record = jobs_testing::g_fail_next_thread_start.exchange(false) ? nullptr
                                                                             : new (std::nothrow)
                                                                                   JobThread;
  if (record) {
    record->worker = worker;
    record->session = s;
    try {
      record->handle = std::thread(thread_entry, record);
      s->thread = record;
      return session_id(s);
    } catch (...) {  // system_error, or bad_alloc for the thread's own state
    }
  }
  delete record;
  s->thread = nullptr;
  s->in_use.store(0, std::memory_order_release);
  return kThreadStartFailed;
}

void session_release(int job) {
  Session* s = session_of(job);
  if (!s) return;
  if (s->thread) {
    if (s->thread->handle.joinable()) s->thread->handle.join();
    delete s->thread;
    s->thread = nullptr;
  }
  if (session_state(s) != JOB_DONE) {
    // Only files this job itself created are removed: never one that
    // another process or the user put at one of its names.
    const bool analysis = is_analysis(s);
    // What stood at the output path is untouched: the job wrote beside it,
    // or (a device, a pipe) into it, and only its partial file goes.
    if (!analysis && s->part_path[0]) remove(s->part_path);
    if (analysis && s->transforms_created) remove(s->transforms_path);
    // An analysis that did not finish casts doubt on the input's earlier
    // one; a failed render says nothing about it, and a retry needs it.
    if (analysis) registry_forget(s->input_path);
    if (analysis && s->settings_created) remove(s->tmp_settings_path);
  }
  s->in_use.store(0, std::memory_order_release);
}
