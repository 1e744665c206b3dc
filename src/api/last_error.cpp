/*
 * Holds one message per thread, so a failure on one thread leaves another's text alone.
 */
#include "api/last_error.h"

#include <cstdarg>
#include <cstdio>

namespace {
thread_local char g_err[kLastErrorSize];
}

char* last_error_buffer() { return g_err; }

void set_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_err, sizeof g_err, format, args);
  va_end(args);
}
