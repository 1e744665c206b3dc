/*
 * Reads whole files, and writes them so that a regular file is replaced only after its new text
 * has been synced. write_whole_file resolves the path, then either writes straight into a pipe or
 * device or fills a partial file and puts that in place. Both routes share write_all and carry
 * failures as errno values until the end, where EINTR becomes "cancelled".
 */
#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "checks.h"
#include "io/file_place.h"

namespace {

constexpr int kWaitSliceMs = 100;

// Takes an untyped pointer so that it can also be the callback of open_in_place; with no
// keep_waiting set, waiting goes on.
bool go_on(const void* rules) {
  const auto* r = static_cast<const WriteRules*>(rules);
  return !r->keep_waiting || r->keep_waiting();
}

// Writes all of `text`; 0 or the errno value. A pipe's descriptor does not
// block: a full pipe is waited for in slices.
int write_all(int fd, const std::string& text, const WriteRules& rules) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && go_on(&rules)) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!go_on(&rules)) return EINTR;
      // The wait ends after 100 ms even if the pipe is still full, so keep_waiting is asked again
      // about ten times a second.
      pollfd ready = {fd, POLLOUT, 0};
      (void)poll(&ready, 1, kWaitSliceMs);
      continue;
    }
    // A write that returns 0 sets no errno; reporting a full disk ends the loop instead of
    // spinning.
    return n < 0 ? errno : ENOSPC;
  }
  return 0;
}

std::string in_place(const FilePlace& place, const std::string& text, const WriteRules& rules) {
  bool interrupted = false;
  const int fd = open_in_place(place.path, go_on, &rules, &interrupted);
  if (fd < 0) return interrupted ? "cancelled" : strerror(errno);
  int code = write_all(fd, text, rules);
  // A close error counts only if nothing failed earlier, so the first reason is the one told.
  if (close(fd) != 0 && code == 0) code = errno;
  return code == 0 ? "" : code == EINTR ? "cancelled" : strerror(code);
}

}  // namespace

std::string write_whole_file(const std::string& path, const std::string& text,
                             const WriteRules& rules) {
  FilePlace place;
  if (const LinkRefusal refusal = find_file_place(path.c_str(), &place);
      refusal != LinkRefusal::kNone)
    return link_refusal_text(refusal);
  if (place.exists && S_ISDIR(place.st.st_mode)) return strerror(EISDIR);
  // A pipe or a device has no file to replace; renaming over it would take
  // it away from whoever else uses it.
  if (place.exists && !S_ISREG(place.st.st_mode)) return in_place(place, text, rules);
  // Refuses before any work is done; put_part_in_place gets the same rule, and its EEXIST ends in
  // the same message.
  if (place.exists && !rules.replace) return kAlreadyExists;
  remove_stale_parts(place.path);
  std::string part;
  const int fd = create_part_file(place, &part);
  if (fd < 0) return strerror(errno);
  int code = write_all(fd, text, rules);
  if (code == 0 && fsync(fd) != 0) code = errno;
  // The lock on the partial file lasts until it is in place.
  if (code == 0) code = put_part_in_place(part.c_str(), place.path, rules.replace);
  if (code != 0) unlink(part.c_str());
  if (close(fd) != 0 && code == 0) code = errno;
  if (code == EEXIST && !rules.replace) return kAlreadyExists;
  return code == 0 ? "" : code == EINTR ? "cancelled" : strerror(code);
}

// A failed open leaves text untouched, but a failed read leaves in it what had arrived by then.
bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}
