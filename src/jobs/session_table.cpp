#include <cstdio>
#include <cstring>
#include <new>

#include "common/text.h"
#include "jobs/registry.h"
#include "jobs/session.h"
#include "jobs/testing.h"

Session g_sessions[kMaxSessions];
std::mutex g_lock;
std::atomic<bool> g_fail_next_thread_start{false};

namespace {

// Zeroes a slot field by field: the atomics cannot be cleared with memset.
void reset_slot(Session& s) {
  s.state.store(0, std::memory_order_relaxed);
  s.cancel_requested.store(0, std::memory_order_relaxed);
  s.percent.store(0, std::memory_order_relaxed);
  s.frames_done.store(0, std::memory_order_relaxed);
  s.frames_total.store(0, std::memory_order_relaxed);
  s.pass.store(0, std::memory_order_relaxed);
  s.result_ready.store(0, std::memory_order_relaxed);
  memset(s.kind, 0, sizeof s.kind);
  memset(s.input_path, 0, sizeof s.input_path);
  memset(s.output_path, 0, sizeof s.output_path);
  memset(s.settings_path, 0, sizeof s.settings_path);
  memset(s.transforms_path, 0, sizeof s.transforms_path);
  memset(s.tmp_settings_path, 0, sizeof s.tmp_settings_path);
  memset(&s.options, 0, sizeof s.options);
  s.shakiness = 0;
  s.max_shift_px = 0;
  s.frames = 0;
  s.crop_percent = 0;
  s.duration_s = 0;
  s.output_bytes = 0;
  s.elapsed_ms = 0;
  s.audio_written = AUDIO_NONE;
  memset(s.error, 0, sizeof s.error);
  memset(s.result_json, 0, sizeof s.result_json);
  s.thread = nullptr;
  s.output_opened = 0;
  s.transforms_created = 0;
  s.settings_created = 0;
  memset(s.part_path, 0, sizeof s.part_path);
}

void thread_entry(JobThread* job_thread) { job_thread->worker(job_thread->session); }

}  // namespace

int session_alloc(const char* kind) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < kMaxSessions; ++i) {
    Session& s = g_sessions[i];
    if (s.in_use.load(std::memory_order_acquire) != 0) continue;
    reset_slot(s);
    // The slot reads as a running job of its kind the moment it is in use.
    copy_text(s.kind, kind);
    s.state.store(JOB_RUNNING, std::memory_order_relaxed);
    s.in_use.store(1, std::memory_order_release);
    return i;
  }
  return -1;
}

void session_end(Session* session, const JobEnd& end) {
  if (end.message) copy_text(session->error, end.message);
  session_finish(session, end.state);
}

Session* session_of(int job) {
  if (static_cast<unsigned>(job) >= static_cast<unsigned>(kMaxSessions)) return nullptr;
  Session* s = &g_sessions[job];
  return s->in_use.load(std::memory_order_acquire) ? s : nullptr;
}

int session_start_worker(int slot, WorkerFn worker) {
  Session* s = &g_sessions[slot];
  gen_tmp_paths(s);
  JobThread* record =
      g_fail_next_thread_start.exchange(false) ? nullptr : new (std::nothrow) JobThread;
  if (record) {
    record->worker = worker;
    record->session = s;
    try {
      record->handle = std::thread(thread_entry, record);
      s->thread = record;
      return slot;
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
    bool analysis = s->kind[0] != 's';
    // What stood at the output path is untouched: the job wrote beside it,
    // or (a device, a pipe) into it, and only its partial file goes.
    if (!analysis && s->part_path[0]) remove(s->part_path);
    if (analysis && s->transforms_created) remove(s->transforms_path);
    registry_forget(s->input_path);
    if (analysis && s->settings_created) remove(s->tmp_settings_path);
  }
  s->in_use.store(0, std::memory_order_release);
}
