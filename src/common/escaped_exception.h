// What an exception that escaped a job or an export says. The library runs
// on the host's threads: no exception may leave it, so the few places where
// one could end (each worker's entry, the probe) catch everything and report
// it as a failure with this text.
#pragma once

#include <exception>
#include <new>

// Called inside a catch block: "oom" where memory ran out, else the
// exception's own text. Valid until the block ends.
inline const char* escaped_exception_message() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "oom";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // nothing of ours throws anything else
    return "oom";
  }
}
