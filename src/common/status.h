// What a step that can fail hands back: success, or a failure of some kind
// with its message. Below the exports every such step returns one; only a
// pass turns it into the job's `error` and state, and the thread's last
// error is never used to carry it between files.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// A job's message holds at most 511 bytes; longer ones are cut.
constexpr size_t kStatusMessageSize = 512;

enum class StatusKind {
  kOk,
  kFailed,       // the step could not be done: the message says why
  kRefused,      // a file the caller named is none the job will read (a pipe, a device, too large)
  kOutOfMemory,  // "oom"
  kCancelled,    // a wait that the job's cancel request cut short: no failure, no message
};

class [[nodiscard]] Status {
 public:
  Status() { message_[0] = '\0'; }

  [[gnu::format(printf, 1, 2)]] static Status failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Status status(StatusKind::kFailed, format, args);
    va_end(args);
    return status;
  }
  [[gnu::format(printf, 1, 2)]] static Status refusal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Status status(StatusKind::kRefused, format, args);
    va_end(args);
    return status;
  }
  static Status out_of_memory() {
    Status status;
    status.kind_ = StatusKind::kOutOfMemory;
    snprintf(status.message_, sizeof status.message_, "oom");
    return status;
  }
  static Status cancellation() {
    Status status;
    status.kind_ = StatusKind::kCancelled;
    return status;
  }

  bool ok() const { return kind_ == StatusKind::kOk; }
  StatusKind kind() const { return kind_; }
  // Empty on success and for a cancellation.
  const char* message() const { return message_; }

 private:
  Status(StatusKind kind, const char* format, va_list args) : kind_(kind) {
    vsnprintf(message_, sizeof message_, format, args);
  }

  StatusKind kind_ = StatusKind::kOk;
  char message_[kStatusMessageSize];
};
