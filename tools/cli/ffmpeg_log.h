// FFmpeg's own messages ("[h264] error while decoding MB 3 4") routed
// through the command's printer: each names the file it is about and
// lands above the progress lines instead of breaking them.
//
// FFmpeg logs from the library's worker threads and from the threads its
// decoders and encoders start, none of which the command knows. A thread
// on Linux takes its name from the thread that starts it, so the command
// names its own thread after a job while it starts that job: the worker,
// and every thread the worker starts in turn, carries the job's name.
#pragma once

#include <string>

#include "console.h"

enum class LogLevel { kQuiet, kError, kWarning, kInfo };

// "quiet", "error", "warning" or "info"; false for anything else.
bool parse_log_level(const char* text, LogLevel& level);

// From now on FFmpeg's messages up to `level` are kept for print_ffmpeg_log.
void route_ffmpeg_log(LogLevel level);

// While it lives, the jobs this thread starts log as `file`; `key` tells
// one running job from the others (a task's number).
class JobLogName {
 public:
  JobLogName(int key, const std::string& file);
  ~JobLogName();
  JobLogName(const JobLogName&) = delete;
  JobLogName& operator=(const JobLogName&) = delete;

 private:
  char saved_[16] = {};
  bool named_ = false;
};

// The file that messages of this, the command's main thread, are about
// (the one it probes); empty for none.
void set_main_log_name(const std::string& file);

// Prints the messages that came since the last call, each as
// "FILE: [h264] message", a run of one message repeated as one line and a
// count; `last` at the end of the command.
void print_ffmpeg_log(Console& console, bool last = false);
