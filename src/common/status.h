// What a step that can fail hands back: success, or a failure with its
// message. Below the exports every such step returns one; only a pass turns
// it into the job's `error`, and the thread's last error is never used to
// carry it between files.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// A job's message holds at most 511 bytes; longer ones are cut.
constexpr size_t kStatusMessageSize = 512;

class [[nodiscard]] Status {
 public:
  Status() { message_[0] = '\0'; }

  [[gnu::format(printf, 1, 2)]] static Status failure(const char* format, ...) {
    Status status;
    status.failed_ = true;
    va_list args;
    va_start(args, format);
    vsnprintf(status.message_, sizeof status.message_, format, args);
    va_end(args);
    return status;
  }

  bool ok() const { return !failed_; }
  // Empty on success.
  const char* message() const { return message_; }

 private:
  bool failed_ = false;
  char message_[kStatusMessageSize];
};
