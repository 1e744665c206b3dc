/*
 * Writes the JSON replies for jobs and supplies the bounded writers that other replies use too.
 * Each writer moves a shared cursor towards the buffer's last byte, and text that does not fit is
 * cut while the buffer stays terminated. Progress is formatted afresh into a per-thread buffer at
 * each call. A finished job's result is built once, on first request, inside its session, with an
 * atomic flag deciding which thread builds it and when others may read it.
 */
#include "api/replies.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "analysis/scores.h"
#include "common/json_text.h"

namespace {

thread_local char g_progress_json[kProgressSize];

}  // namespace

// Appends at the cursor and leaves it on the terminator, so the next call continues there; `end`
// must be the buffer's last byte.
void put_text(char** cursor, char* end, const char* format, ...) {
  if (*cursor > end) return;
  // With 9 bytes between cursor and end the room is 10: nine characters and the terminator. A
  // 12-character text then moves the cursor by 9, onto `end`, and later calls add nothing.
  const size_t room = static_cast<size_t>(end - *cursor) + 1;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(*cursor, room, format, args);
  va_end(args);
  // A formatting error drops this piece alone; what was written before it stays a terminated
  // string.
  if (n < 0) {
    **cursor = '\0';
    return;
  }
  *cursor += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

namespace {

// At three decimals the largest scaled value is 1e15, well within a long long, so llround stays
// defined.
constexpr double kNumberLimit = 1e12;
constexpr double kBytesPerMb = 1048576.0;

void build_analysis(Session* s) {
  char* cursor = s->result_json;
  char* end = s->result_json + kResultSize - 1;
  put_text(&cursor, end, "{");
  put_kv_s(&cursor, end, "ok", "true", 0);
  put_kv_d(&cursor, end, "shakiness", 3, s->shakiness);
  put_kv_s(&cursor, end, "suggested_mode", suggested_mode(s->shakiness), 1);
  // N frames form N - 1 pairs. With 101 frames, 51 unmeasured pairs give strength 0, since 102
  // exceeds 100, while 50 still let the shakiness decide.
  put_kv_i(&cursor, end, "suggested_strength",
           suggested_strength(s->shakiness, s->frames - 1, s->unmeasured_pairs));
  put_kv_i(&cursor, end, "frames", s->frames);
  put_kv_d(&cursor, end, "max_shift_px", 2, s->max_shift_px);
  put_kv_i(&cursor, end, "elapsed_ms", s->elapsed_ms);
  put_kv_s(&cursor, end, "transforms_path", s->transforms_path, 1);
  // Names the caller's settings file when one was given, otherwise the job's temporary one.
  put_kv_s(&cursor, end, "settings_path",
           s->settings_path[0] ? s->settings_path : s->tmp_settings_path, 1);
  // After the older keys, so parsers that read them by position still work.
  put_kv_i(&cursor, end, "unmeasured_pairs", s->unmeasured_pairs);
  put_kv_i(&cursor, end, "cuts", s->cuts);
  put_text(&cursor, end, "}");
}

void build_stabilize(Session* s) {
  char* cursor = s->result_json;
  char* end = s->result_json + kResultSize - 1;
  put_text(&cursor, end, "{");
  put_kv_s(&cursor, end, "ok", "true", 0);
  put_kv_s(&cursor, end, "output", s->output_path, 1);
  put_kv_d(&cursor, end, "duration_s", 3, s->duration_s);
  put_kv_d(&cursor, end, "size_mb", 2, static_cast<double>(s->output_bytes) / kBytesPerMb);
  put_kv_d(&cursor, end, "crop_percent", 1, s->crop_percent);
  put_kv_i(&cursor, end, "frames", s->frames);
  put_kv_i(&cursor, end, "elapsed_ms", s->elapsed_ms);
  // After the older keys, so parsers that read them by position still work.
  put_kv_s(&cursor, end, "audio", s->audio_written[0] ? s->audio_written : "none", 1);
  put_kv_s(&cursor, end, "left_out", s->left_out, 1);
  put_kv_s(&cursor, end, "codec", kCodecNames[s->options.codec], 1);
  put_kv_s(&cursor, end, "pixel_format", s->pixels_written, 1);
  put_text(&cursor, end, "}");
}

// Escaped as every other string member, so a message holding a line feed
// or a path that is not UTF-8 still gives JSON. The message comes whole: its
// buffer holds the longest escaped form of a full `error`.
void build_failure(Session* s) {
  char escaped[kJsonBytesPerByte * (kMessageSize - 1) + 1];
  json_escape(s->error, escaped, sizeof escaped);
  snprintf(s->result_json, kResultSize, "{\"ok\":false,\"error\":\"%s\"}", escaped);
}

}  // namespace

// `comma` is 0 for an object's first member. A null value is written as an empty string. The value
// is escaped piece by piece, which needs no second buffer of its length, but the key goes in as it
// stands and must need no escaping.
void put_kv_s(char** cursor, char* end, const char* key, const char* value, int comma) {
  if (comma) put_text(cursor, end, ",");
  put_text(cursor, end, "\"%s\":\"", key);
  for (const char* p = value ? value : ""; *p;) {
    char piece[kJsonPieceSize];
    p += json_escape_next(p, piece);
    put_text(cursor, end, "%s", piece);
  }
  put_text(cursor, end, "\"");
}

// The leading comma is fixed, so this cannot write an object's first member; the same holds for
// put_kv_d.
void put_kv_i(char** cursor, char* end, const char* key, long long value) {
  put_text(cursor, end, ",\"%s\":%lld", key, value);
}

// Fixed point without exponents: the product with the scale is rounded
// (halves away from zero) and split into whole part and digits.
void put_kv_d(char** cursor, char* end, const char* key, int decimals, double value) {
  put_text(cursor, end, ",\"%s\":", key);
  // JSON has no NaN, and it would pass both limits below because its comparisons are false.
  // Infinities are caught by the limits.
  if (std::isnan(value)) value = 0;
  if (value > kNumberLimit) value = kNumberLimit;
  if (value < -kNumberLimit) value = -kNumberLimit;
  // Two decimals unless 1 or 3 is asked for; any other count falls back to 2.
  int digits = 2;
  long long scale = 100;
  if (decimals == 1) {
    digits = 1;
    scale = 10;
  } else if (decimals == 3) {
    digits = 3;
    scale = 1000;
  }
  const long long scaled = llround(value * static_cast<double>(scale));
  // The sign is written apart because the whole part can lose it: -0.05 at two decimals scales to
  // -5, whose whole part is 0. Zero padding then gives "-0.05", not "-0.5".
  if (scaled < 0) put_text(cursor, end, "-");
  const long long magnitude = scaled < 0 ? -scaled : scaled;
  put_text(cursor, end, "%lld.%0*lld", magnitude / scale, digits, magnitude % scale);
}

const char* progress_json(const Session* session) {
  int state = session_state(session);
  if (state < JOB_RUNNING) state = JOB_RUNNING;
  // The counters are read one by one without ordering, so a reply may mix values from slightly
  // different moments.
  const int pass = session->pass.load(std::memory_order_relaxed);
  const bool analysis = is_analysis(session);
  const char* pass_name = analysis || pass == 0 ? "detect" : "transform";
  snprintf(g_progress_json, sizeof g_progress_json,
           "{\"state\":%d,\"percent\":%d,\"pass\":\"%s\",\"frames_done\":%d,\"frames_total\":%d}",
           state, session->percent.load(std::memory_order_relaxed), pass_name,
           session->frames_done.load(std::memory_order_relaxed),
           session->frames_total.load(std::memory_order_relaxed));
  return g_progress_json;
}

const char* build_result(Session* session) {
  const int state = session_state(session);
  if (state == JOB_RUNNING) return progress_json(session);
  int32_t expected = 0;
  // The thread that moves the flag from 0 to 1 builds the text. Any other waits for 2, which a
  // later call finds at once.
  if (session->result_ready.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    if (state == JOB_DONE && is_analysis(session))
      build_analysis(session);
    else if (state == JOB_DONE)
      build_stabilize(session);
    else
      build_failure(session);
    // Publishes the finished text: the release pairs with the acquire load in the waiting loop, so
    // whoever sees 2 also sees the whole document.
    session->result_ready.store(2, std::memory_order_release);
  } else {
    while (session->result_ready.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  }
  // The text belongs to the session, which is why finish_blocking copies it before freeing the
  // job.
  return session->result_json;
}
