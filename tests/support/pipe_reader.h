// Everything a named pipe gets, read on a thread of its own, for tests of
// what is written into one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

class PipeReader {
 public:
  explicit PipeReader(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { read_all(); }) {}
  ~PipeReader() {
    if (thread_.joinable()) finish();
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // What came through the pipe. A writer that never opened it must not
  // leave the reader waiting, so the pipe is opened for writing once here.
  std::string finish() {
    if (const int unblock = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); unblock >= 0)
      close(unblock);
    thread_.join();
    return received_;
  }

 private:
  void read_all() {
    const int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
      received_.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
  }

  std::string fifo_;
  std::string received_;
  std::thread thread_;
};
