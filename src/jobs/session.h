// The job table: 16 slots, one worker thread per job.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/json_text.h"
#include "common/status.h"

constexpr int kMaxSessions = 16;
constexpr int kPathSize = 1024;
// A partial output lies beside the file an output path resolves to, whose
// path may be longer than the path the caller gave.
constexpr int kPartPathSize = 4096;
constexpr int kMessageSize = 512;
// The result document holds up to two paths of 1023 bytes, each byte of
// which may take six in JSON (\u00XX), and short members: it is never cut.
constexpr int kResultSize = static_cast<int>(2 * kJsonBytesPerByte * (kPathSize - 1)) + 1024;
static_assert(kMessageSize == kStatusMessageSize, "a step's message fits `error` whole");

enum JobState : int32_t {
  JOB_RUNNING = 2,
  JOB_DONE = 3,
  JOB_CANCELLED = 4,
  JOB_FAILED = 5,
};

// What happens to the input's audio; a stabilize job reports the way it took.
enum AudioMode : int32_t {
  AUDIO_NONE = 0,
  AUDIO_AAC = 1,   // decoded and re-encoded as AAC stereo
  AUDIO_COPY = 2,  // the input's packets carried unchanged
};

constexpr int kPresetSize = 16;
// The libx264 preset of a job whose options name none.
constexpr const char* kDefaultPreset = "fast";

struct StabilizeOptions {
  char mode[16];
  int32_t strength;
  int32_t crop_max;
  int32_t sharpen;
  int32_t keep_audio;
  char transforms[kPathSize];
  char settings[kPathSize];
  // Encoder controls; each one not given leaves the encoder as it was.
  double crf;                // libx264's constant quality 0..51; negative: not given
  char preset[kPresetSize];  // libx264 preset name
  int64_t bit_rate;          // bit/s; 0: not given
  int32_t audio;             // AudioMode asked for
};

struct Session;
using WorkerFn = void (*)(Session*);

struct JobThread {
  std::thread handle;
  WorkerFn worker = nullptr;
  Session* session = nullptr;
};

// One slot. The fields that the worker and host threads share are atomic;
// everything else is written by the start call before the worker exists,
// or by the worker before its final `state` store (release), which host
// readers load with acquire before they read results.
struct Session {
  std::atomic<int32_t> in_use;
  std::atomic<int32_t> state;
  std::atomic<int32_t> cancel_requested;
  std::atomic<int32_t> percent;
  std::atomic<int32_t> frames_done;
  std::atomic<int32_t> frames_total;
  std::atomic<int32_t> pass;
  char kind[10];
  char input_path[kPathSize];
  char output_path[kPathSize];
  char settings_path[kPathSize];
  char transforms_path[kPathSize];
  char tmp_settings_path[kPathSize];
  StabilizeOptions options;
  double shakiness;
  double max_shift_px;
  int32_t frames;
  double crop_percent;
  double duration_s;
  int64_t output_bytes;
  int64_t elapsed_ms;
  int32_t audio_written;  // AudioMode the output got
  char error[kMessageSize];
  // 0: not built, 1: being built, 2: built. An ended job's document is
  // written once, so concurrent readers never see it being rewritten.
  std::atomic<int32_t> result_ready;
  char result_json[kResultSize];
  JobThread* thread;
  int32_t output_opened;
  // What this job itself created, and so all that morvane_free may remove
  // when the job did not finish: its transforms file, its generated settings
  // file, and the partial output written beside the output's place.
  int32_t transforms_created;
  int32_t settings_created;
  char part_path[kPartPathSize];
};

extern Session g_sessions[kMaxSessions];
extern std::mutex g_lock;

// Claims the lowest free slot for a job of the given kind; -1 when all are in use.
int session_alloc(const char* kind);

// Final state store of a worker; every result field must be written before.
inline void session_finish(Session* session, JobState state) {
  session->state.store(state, std::memory_order_release);
}

// How a worker ends its job: the final state and, when one was recorded,
// its message.
struct JobEnd {
  JobState state;
  const char* message = nullptr;
};

// The worker's last store: the message (cut at 511 bytes) into `error`,
// then the final state.
void session_end(Session* session, const JobEnd& end);

// Ends the job as failed with the message.
inline void session_fail(Session* session, const char* message) {
  session_end(session, {JOB_FAILED, message});
}

inline int32_t session_state(const Session* session) {
  return session->state.load(std::memory_order_acquire);
}

inline bool cancel_requested(const Session* session) {
  return session->cancel_requested.load(std::memory_order_relaxed) != 0;
}

// The slot of a valid job id (in range and in use), else null.
Session* session_of(int job);

constexpr int kThreadStartFailed = -9;

// Generates the temporary names, creates the worker thread on the claimed
// slot and returns its id; on failure releases the slot and returns
// kThreadStartFailed. The start calls and the tests of the job table (which
// bring their own workers) use it alike.
int session_start_worker(int slot, WorkerFn worker);

// Joins the worker, removes what an unfinished job wrote and releases the slot.
void session_release(int job);
