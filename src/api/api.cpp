// Eleven of the twelve exports (morvane_probe is in probe.cpp). No exception
// may leave them: every call that can throw is caught where it is made
// (thread creation in the job table).
#include "api/api.h"

#include <libavformat/version.h>
#include <libswscale/version.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "analysis/analysis_pass.h"
#include "api/last_error.h"
#include "api/options.h"
#include "api/replies.h"
#include "common/text.h"
#include "common/version.h"
#include "jobs/session_table.h"
#include "morvane.h"
#include "render/stabilize_pass.h"

namespace {

constexpr const char* kBadJobProgress = "{\"state\":-1}";
constexpr const char* kBadJobResult = "{\"ok\":false,\"error\":\"bad job\"}";

char g_version[128];
std::once_flag g_version_once;

thread_local char g_analyze_reply[kReplySize];
thread_local char g_stabilize_reply[kReplySize];

bool empty(const char* text) { return !text || !*text; }

// A path that would not fit whole in its field is refused, never cut: a job
// must not read or write a file that only its first 1023 bytes name.
bool too_long(const char* path) { return path && strnlen(path, kPathSize) >= kPathSize; }

// The last step of both start calls.
int start_worker(Session* session, WorkerFn worker) {
  const int job = session_start_worker(session, worker);
  if (job == kThreadStartFailed) set_err("thread start failed");
  return job;
}

}  // namespace

int finish_blocking(int job, char* reply, const char* fallback, const char** out_json) {
  Session* s = session_of(job);
  const timespec poll = {0, 5'000'000};
  while (session_state(s) == JOB_RUNNING) nanosleep(&poll, nullptr);
  copy_text(reply, kReplySize, morvane_result(job));
  const int state = session_state(s);
  char message[kMessageSize];
  copy_text(message, s->error);
  morvane_free(job);
  if (state == JOB_DONE) {
    *out_json = reply;
    return 1;
  }
  set_err("%s", message[0] ? message : fallback);
  *out_json = nullptr;
  return 0;
}

extern "C" {

const char* morvane_last_error(void) { return last_error_buffer(); }

// Written once: the text never changes, and concurrent callers must not
// race on rewriting it.
const char* morvane_version(void) {
  std::call_once(g_version_once, [] {
    snprintf(g_version, sizeof g_version, "%s (libavformat %d.%d.%d, swscale %d)", kLibraryVersion,
             LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO,
             LIBSWSCALE_VERSION_MAJOR);
  });
  return g_version;
}

int morvane_analyze_start(const char* input_path, const char* settings_path) {
  clear_last_error();
  if (empty(input_path)) {
    set_err("empty input");
    return -1;
  }
  if (too_long(input_path) || too_long(settings_path)) {
    set_err(too_long(input_path) ? "input path too long" : "settings path too long");
    return -1;
  }
  Session* s = session_alloc("analyze");
  if (!s) {
    set_err("too many sessions");
    return -2;
  }
  copy_text(s->input_path, input_path);
  if (!empty(settings_path)) copy_text(s->settings_path, settings_path);
  return start_worker(s, analyze_thread);
}

int morvane_stabilize_start(const char* input_path, const char* output_path,
                            const char* options_json) {
  clear_last_error();
  if (empty(input_path) || empty(output_path)) {
    set_err("empty path");
    return -1;
  }
  if (too_long(input_path) || too_long(output_path)) {
    set_err(too_long(input_path) ? "input path too long" : "output path too long");
    return -1;
  }
  // Parsed before the claim, so a bad document costs no slot.
  StabilizeOptions options;
  if (Status parsed = parse_options(options_json, &options); !parsed.ok()) {
    set_err("%s", parsed.message());
    return -1;
  }
  Session* s = session_alloc("stabilize");
  if (!s) {
    set_err("too many sessions");
    return -2;
  }
  s->options = options;
  copy_text(s->input_path, input_path);
  copy_text(s->output_path, output_path);
  return start_worker(s, stabilize_thread);
}

int morvane_status(int job) {
  const Session* s = session_of(job);
  return s ? session_state(s) : -1;
}

const char* morvane_progress(int job) {
  const Session* s = session_of(job);
  return s ? progress_json(s) : kBadJobProgress;
}

const char* morvane_result(int job) {
  Session* s = session_of(job);
  return s ? build_result(s) : kBadJobResult;
}

void morvane_cancel(int job) {
  if (Session* s = session_of(job)) s->cancel_requested.store(1, std::memory_order_relaxed);
}

void morvane_free(int job) { session_release(job); }

int morvane_analyze(const char* input_path, const char* settings_path, const char** out_json) {
  clear_last_error();
  if (!out_json) {
    set_err("out_json NULL");
    return 0;
  }
  const int job = morvane_analyze_start(input_path, settings_path);
  if (job < 0) return 0;
  return finish_blocking(job, g_analyze_reply, "analyze failed", out_json);
}

int morvane_stabilize(const char* input_path, const char* output_path, const char* options_json,
                      const char** out_json) {
  clear_last_error();
  if (!out_json) {
    set_err("out_json NULL");
    return 0;
  }
  const int job = morvane_stabilize_start(input_path, output_path, options_json);
  if (job < 0) return 0;
  return finish_blocking(job, g_stabilize_reply, "stabilize failed", out_json);
}

}  // extern "C"
