// The JSON documents handed to the host: member writers and the builders of
// the progress, result and failure documents.
#pragma once

#include "jobs/session.h"

constexpr int kProgressSize = 256;
// A blocking call's reply is a copy of the job's result document.
constexpr int kReplySize = kResultSize;

// Each writer appends one member at *cursor and advances it. `end` is the
// address of the buffer's last byte: nothing is written past it, and the
// text always stays NUL-terminated.
// Appends formatted text (braces, literals); what does not fit is cut and
// the cursor parks on the NUL, so every later append adds nothing.
void put_text(char** cursor, char* end, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void put_kv_s(char** cursor, char* end, const char* key, const char* value, int comma);
void put_kv_i(char** cursor, char* end, const char* key, long long value);
void put_kv_d(char** cursor, char* end, const char* key, int decimals, double value);

// The job's progress document, in the calling thread's progress buffer.
const char* progress_json(const Session* session);

// The result document behind morvane_result: the progress document while
// the job runs, else the job's own result_json, built once.
const char* build_result(Session* session);
