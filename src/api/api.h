// The tail that both blocking calls share.
#pragma once

// Polls the started job every 5 ms until it ends, copies its result into
// `reply` (kReplySize bytes) and frees it. Done: *out_json = reply, 1.
// Otherwise the job's message, or `fallback` when it left none, becomes the
// last error as plain text; *out_json = null, 0.
int finish_blocking(int job, char* reply, const char* fallback, const char** out_json);
