// Media files through FFmpeg without its URL protocols. The library opens
// every input and output itself, as a local file (a name such as
// "clip:1.mp4" or "tcp://host:1" is a file name like any other), and hands
// FFmpeg an I/O context over the descriptor, or over bytes in memory. A
// pipe or a device is opened without waiting, and every wait for one polls
// in short slices that end once the job's cancel flag is set, so a job never
// blocks where morvane_cancel cannot reach it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/av_owners.h"
#include "common/status.h"

using CancelFlag = std::atomic<int32_t>;

// How long one slice of a wait lasts: a cancel request is seen within it.
constexpr int kWaitSliceMs = 100;

class MediaIo {
 public:
  MediaIo() = default;
  ~MediaIo();
  MediaIo(const MediaIo&) = delete;
  MediaIo& operator=(const MediaIo&) = delete;

  // Opens a local file for reading. `cancel` (may be null) ends waits.
  // With `regular_only` anything but a regular file is refused ("not a
  // regular file"); otherwise a pipe opens at once and its reads wait for a
  // writer. A failure's message is the system's text ("No such file or
  // directory", "Is a directory").
  Status open_file(const char* path, const CancelFlag* cancel, bool regular_only);

  // Reads the bytes at `data`, which must outlive this object.
  Status open_memory(const uint8_t* data, size_t size);

  // Writes to `fd`, which this object then owns and closes.
  Status open_writer(int fd, const CancelFlag* cancel);

  // The I/O context for the format context's `pb`; null until opened.
  AVIOContext* context() const { return context_; }

  // Makes `format` use this object's context, gives it the cancel flag as
  // its interrupt callback, and refuses every file a demuxer or muxer would
  // open by itself (the entries of a playlist, a concat list's files, a
  // reference to another file): only the file that was named is read.
  // The one failure: "oom".
  Status attach(AVFormatContext* format);

  // Whether a wait, or FFmpeg through the interrupt callback, stopped
  // because the job was cancelled.
  bool interrupted() const { return interrupted_; }

  // A writer's end: flushes, makes a regular file's data durable and closes
  // the descriptor; false when any of it failed. Idempotent.
  bool finish();

 private:
  static int read_packet(void* opaque, uint8_t* buffer, int size);
#if !defined(FF_API_AVIO_WRITE_NONCONST) || FF_API_AVIO_WRITE_NONCONST
  static int write_packet(void* opaque, uint8_t* buffer, int size);
#else
  static int write_packet(void* opaque, const uint8_t* buffer, int size);
#endif
  static int64_t seek(void* opaque, int64_t offset, int whence);
  static int interrupt(void* opaque);

  bool cancelled();
  // Waits until the descriptor is ready for `events`; AVERROR_EXIT when the
  // job was cancelled first.
  int wait_for(short events);
  Status make_context(bool writing, int buffer_size);

  AVIOContext* context_ = nullptr;
  int fd_ = -1;
  const CancelFlag* cancel_ = nullptr;
  bool interrupted_ = false;
  bool regular_ = false;
  bool seekable_ = false;
  bool wait_before_read_ = false;  // a pipe: a read before any writer would see its end
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
};
