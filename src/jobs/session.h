// One job's record: what it was asked, how far it has come, what it found.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/json_text.h"
#include "common/status.h"
#include "common/text.h"
#include "jobs/stabilize_options.h"

constexpr int kMessageSize = 512;
// How the output's audio streams were made, in their order ("aac,copy").
constexpr int kAudioWaysSize = 256;
// The input streams the output could not keep ("3:subtitle:hdmv_pgs_subtitle,...").
constexpr int kLeftOutSize = 1024;
// An FFmpeg pixel format name ("yuv420p10le").
constexpr int kPixelFormatNameSize = 32;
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

struct JobThread;  // the job table's own

// Everything of a slot that the worker and host threads do not share: plain
// fields, cleared all at once (`= {}`) when a slot is claimed, so nothing of
// the slot's last job can survive into the next.
struct JobRecord {
  char kind[10];  // "analyze" or "stabilize"
  char input_path[kPathSize];
  char output_path[kPathSize];
  char settings_path[kPathSize];
  char transforms_path[kPathSize];
  char tmp_settings_path[kPathSize];
  StabilizeOptions options;
  double shakiness;
  double max_shift_px;
  int32_t frames;
  int32_t unmeasured_pairs;  // an analysis's frame pairs that it could not measure
  int32_t cuts;              // and those it found to be cuts
  double crop_percent;
  double duration_s;
  int64_t output_bytes;
  int64_t elapsed_ms;
  char audio_written[kAudioWaysSize];  // "" when the output has no audio
  char left_out[kLeftOutSize];
  char pixels_written[kPixelFormatNameSize];  // the output's pixel format, FFmpeg's name
  char error[kMessageSize];
  char result_json[kResultSize];
  JobThread* thread;
  // What this job itself created, and so all that morvane_free may remove
  // when the job did not finish: its transforms file, its generated settings
  // file, and the partial output written beside the output's place.
  int32_t transforms_created;
  int32_t settings_created;
  char part_path[kPartPathSize];
};

// One slot. The fields that the worker and host threads share are atomic;
// the record's fields are written by the start call before the worker
// exists, or by the worker before its final `state` store (release), which
// host readers load with acquire before they read results.
struct Session : JobRecord {
  std::atomic<int32_t> in_use;
  std::atomic<int32_t> state;
  std::atomic<int32_t> cancel_requested;
  std::atomic<int32_t> percent;
  std::atomic<int32_t> frames_done;
  std::atomic<int32_t> frames_total;
  std::atomic<int32_t> pass;
  // 0: not built, 1: being built, 2: built. An ended job's document is
  // written once, so concurrent readers never see it being rewritten.
  std::atomic<int32_t> result_ready;
};

inline bool is_analysis(const Session* session) { return strcmp(session->kind, "analyze") == 0; }

inline int32_t session_state(const Session* session) {
  return session->state.load(std::memory_order_acquire);
}

inline bool cancel_requested(const Session* session) {
  return session->cancel_requested.load(std::memory_order_relaxed) != 0;
}

// How a worker ends its job: the final state and, when one was recorded,
// its message.
struct JobEnd {
  JobState state;
  const char* message = nullptr;
};

// The worker's last store: the message (cut at 511 bytes) into `error`,
// then the final state (release); every result field must be written
// before.
inline void session_end(Session* session, const JobEnd& end) {
  if (end.message) copy_text(session->error, end.message);
  session->state.store(end.state, std::memory_order_release);
}
