// The one failure boundary of a worker thread. A worker runs on a thread of
// the host's process: an exception that left it would end the whole host
// (std::terminate), so each pass's entry ends its job through here.
#pragma once

#include "common/escaped_exception.h"
#include "jobs/session.h"

// Ends the job with what `pass` returns. An exception that escapes the pass
// (its owners have released what it held by then) ends the job as failed,
// with "oom" where memory ran out.
template <typename Pass>
void end_job(Session* session, Pass&& pass) noexcept {
  try {
    session_end(session, pass());
  } catch (...) {
    session_end(session, {JOB_FAILED, escaped_exception_message()});
  }
}
