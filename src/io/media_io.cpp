#include "io/media_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int kReadBufferSize = 32 * 1024;
// Files and devices are written in larger pieces than pipes, as FFmpeg's
// own file output does.
constexpr int kFileWriteBufferSize = 256 * 1024;
constexpr int kPipeWriteBufferSize = 32 * 1024;
// No protocol at all may open a URL for a demuxer's nested contexts (a
// concat list's entries open through the protocols, not through io_open).
constexpr const char* kNoProtocols = "";

Status system_failure(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(AVERROR(error), text, sizeof text);
  return Status::failure("%s", text);
}

// A write to a pipe whose reader has gone raises SIGPIPE, whose default
// action ends the host process. The signal is held back on this thread
// alone for the write, and one that the write raised is taken off again.
ssize_t write_without_sigpipe(int fd, const uint8_t* data, size_t size) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return written;
}

// Nested opens of demuxers and muxers all end here.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

MediaIo::~MediaIo() {
  if (context_) {
    av_freep(&context_->buffer);
    avio_context_free(&context_);
  }
  if (fd_ >= 0) close(fd_);
}

Status MediaIo::make_context(bool writing, int buffer_size) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(buffer_size)));
  if (!buffer) return Status::out_of_memory();
  context_ =
      avio_alloc_context(buffer, buffer_size, writing ? 1 : 0, this,
                         writing ? nullptr : read_packet, writing ? write_packet : nullptr, seek);
  if (!context_) {
    av_free(buffer);
    return Status::out_of_memory();
  }
  context_->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
  return Status();
}

Status MediaIo::open_file(const char* path, const CancelFlag* cancel, bool regular_only) {
  cancel_ = cancel;
  // Without O_NONBLOCK, opening a pipe waits in the kernel for its other
  // end, where no cancel request reaches.
  fd_ = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return system_failure(errno);
  struct stat st;
  if (fstat(fd_, &st) != 0) return system_failure(errno);
  if (S_ISDIR(st.st_mode)) return system_failure(EISDIR);
  regular_ = S_ISREG(st.st_mode);
  if (regular_only && !regular_) return Status::failure("not a regular file");
  wait_before_read_ = S_ISFIFO(st.st_mode);
  seekable_ = regular_ || (!wait_before_read_ && lseek(fd_, 0, SEEK_CUR) >= 0);
  return make_context(false, kReadBufferSize);
}

Status MediaIo::open_memory(const uint8_t* data, size_t size) {
  data_ = data;
  size_ = size;
  seekable_ = true;
  return make_context(false, kReadBufferSize);
}

Status MediaIo::open_writer(int fd, const CancelFlag* cancel) {
  fd_ = fd;
  cancel_ = cancel;
  struct stat st;
  if (fstat(fd_, &st) != 0) return system_failure(errno);
  regular_ = S_ISREG(st.st_mode);
  const bool pipe = S_ISFIFO(st.st_mode);
  seekable_ = regular_ || (!pipe && lseek(fd_, 0, SEEK_CUR) >= 0);
  const int buffer_size = pipe ? kPipeWriteBufferSize : kFileWriteBufferSize;
  if (Status made = make_context(true, buffer_size); !made.ok()) return made;
  // A pipe gets every packet as it comes; elsewhere the buffer fills first.
  if (!pipe) context_->min_packet_size = buffer_size;
  return Status();
}

Status MediaIo::attach(AVFormatContext* format) {
  format->pb = context_;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->interrupt_callback.callback = interrupt;
  format->interrupt_callback.opaque = this;
  format->io_open = refuse_nested_open;
  av_freep(&format->protocol_whitelist);
  // No list at all would allow every protocol.
  format->protocol_whitelist = av_strdup(kNoProtocols);
  return format->protocol_whitelist ? Status() : Status::out_of_memory();
}

bool MediaIo::finish() {
  if (fd_ < 0) return true;
  bool ok = true;
  if (context_ && context_->write_flag) {
    avio_flush(context_);
    ok = context_->error >= 0;
    // The file replaces an older one only once its data is on the disk.
    if (ok && regular_ && fsync(fd_) != 0) ok = false;
  }
  if (close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}

bool MediaIo::cancelled() {
  if (!cancel_ || cancel_->load(std::memory_order_relaxed) == 0) return false;
  interrupted_ = true;
  return true;
}

int MediaIo::wait_for(short events) {
  for (;;) {
    if (cancelled()) return AVERROR_EXIT;
    pollfd ready = {fd_, events, 0};
    const int n = poll(&ready, 1, kWaitSliceMs);
    // Readable, writable, hung up or in error: the next call says which.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return AVERROR(errno);
  }
}

int MediaIo::read_packet(void* opaque, uint8_t* buffer, int size) {
  auto* io = static_cast<MediaIo*>(opaque);
  if (io->data_) {
    const size_t n = std::min(static_cast<size_t>(size), io->size_ - io->position_);
    if (n == 0) return AVERROR_EOF;
    memcpy(buffer, io->data_ + io->position_, n);
    io->position_ += n;
    return static_cast<int>(n);
  }
  for (;;) {
    if (io->wait_before_read_) {
      if (int waited = io->wait_for(POLLIN); waited < 0) return waited;
    }
    const ssize_t n = read(io->fd_, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
    if (int waited = io->wait_for(POLLIN); waited < 0) return waited;
  }
}

#if !defined(FF_API_AVIO_WRITE_NONCONST) || FF_API_AVIO_WRITE_NONCONST
int MediaIo::write_packet(void* opaque, uint8_t* buffer, int size) {
#else
int MediaIo::write_packet(void* opaque, const uint8_t* buffer, int size) {
#endif
  auto* io = static_cast<MediaIo*>(opaque);
  size_t done = 0;
  const size_t total = static_cast<size_t>(size);
  while (done < total) {
    const ssize_t n = io->regular_ ? write(io->fd_, buffer + done, total - done)
                                   : write_without_sigpipe(io->fd_, buffer + done, total - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
    if (n == 0) return AVERROR(EIO);
    if (int waited = io->wait_for(POLLOUT); waited < 0) return waited;
  }
  return size;
}

int64_t MediaIo::seek(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<MediaIo*>(opaque);
  const int how = whence & ~AVSEEK_FORCE;
  if (io->data_) {
    const int64_t size = static_cast<int64_t>(io->size_);
    if (how == AVSEEK_SIZE) return size;
    int64_t target = offset;
    if (how == SEEK_CUR) target += static_cast<int64_t>(io->position_);
    if (how == SEEK_END) target += size;
    if (how != SEEK_SET && how != SEEK_CUR && how != SEEK_END) return AVERROR(EINVAL);
    if (target < 0 || target > size) return AVERROR(EINVAL);
    io->position_ = static_cast<size_t>(target);
    return target;
  }
  if (how == AVSEEK_SIZE) {
    struct stat st;
    if (!io->regular_ || fstat(io->fd_, &st) != 0) return AVERROR(ENOSYS);
    return st.st_size;
  }
  if (!io->seekable_) return AVERROR(ESPIPE);
  const off_t at = lseek(io->fd_, static_cast<off_t>(offset), how);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

int MediaIo::interrupt(void* opaque) { return static_cast<MediaIo*>(opaque)->cancelled() ? 1 : 0; }
