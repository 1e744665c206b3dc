// Where an output is written and how it replaces what stood at its path.
// A file is written beside its final place as a partial file (see
// file_place.h) and renamed over the final path only once it is complete:
// a failed or cancelled job leaves the old file exactly as it was. A link
// at the path keeps pointing where it did; the file it points to is the one
// replaced. What is no regular file (a device such as /dev/null, a pipe) is
// written in place.
#pragma once

#include <string>

#include "common/status.h"
#include "common/unique_fd.h"
#include "io/media_io.h"

class OutputFile {
 public:
  // Opens the output named `path` as a local file. Waiting for a pipe's
  // reader ends on `cancel`: the status is then a cancellation. With
  // `replace` false a file that stands at the path is kept and the output
  // refused. Failures: "cannot open output file %s" (with a reason when the
  // links at the path are not followed), "output file %s already exists",
  // "output path too long", "oom".
  Status open(const char* path, const CancelFlag* cancel, bool replace);

  MediaIo& io() { return io_; }
  bool interrupted() const { return interrupted_ || io_.interrupted(); }

  // The partial file, "" when the output is written in place.
  const std::string& part_path() const { return part_path_; }
  // The file that the partial file replaces once complete.
  const std::string& final_path() const { return final_path_; }

  // Ends writing; false when the data did not all reach the file.
  bool finish() { return io_.finish(); }

  // The partial file's lock, for whoever renames or removes it: it must
  // outlive the writing.
  UniqueFd take_lock() { return std::move(lock_); }

 private:
  MediaIo io_;
  std::string final_path_;
  std::string part_path_;
  UniqueFd lock_;
  bool interrupted_ = false;  // the wait for a pipe's reader was cancelled
};

// Renames a finished partial file over its final path; with `replace`
// false only when nothing stands there by then. Failures, with
// `output_path`, the path the caller gave: "output file %s already exists",
// "cannot rename output file to %s".
Status replace_with_part(const char* part_path, const std::string& final_path,
                         const char* output_path, bool replace);
