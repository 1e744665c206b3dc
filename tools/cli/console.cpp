/*
 * Sends JSON documents to stdout and messages to stderr, where a block of progress lines can be
 * redrawn in place. Whatever writes to stderr first erases that block through clear_region, so
 * messages land where it stood and the next draw puts it back below them. The first failed write
 * to stdout sets stdout_failed_; from then on documents are dropped and close_stdout returns
 * false.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kDefaultColumns = 80;
constexpr int kFewestColumns = 20;
}  // namespace

Console::Console() : terminal_(isatty(STDERR_FILENO) == 1) {}

int Console::width() const {
  int columns = 0;
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) columns = size.ws_col;
  if (columns <= 0) {
    const char* env = getenv("COLUMNS");
    columns = env ? atoi(env) : 0;
  }
  if (columns <= 0) columns = kDefaultColumns;
  // 80 columns give 79, while 15 are raised to the floor of 20.
  return columns - 1 < kFewestColumns ? kFewestColumns : columns - 1;
}

void Console::stdout_broke() {
  if (stdout_failed_) return;
  stdout_failed_ = true;
  // Saved before clear_region, whose own writes to stderr could change errno.
  const int code = errno;
  clear_region();
  fprintf(stderr, "morvane: stdout: cannot write: %s\n", strerror(code));
}

void Console::document(const std::string& json) {
  if (stdout_failed_) return;
  errno = 0;
  // Each line flushed at once, so a reader sees each document whole as it comes.
  if (fwrite(json.data(), 1, json.size(), stdout) != json.size() || fputc('\n', stdout) == EOF ||
      fflush(stdout) != 0)
    stdout_broke();
}

void Console::error(const std::string& file, const std::string& message) {
  clear_region();
  if (file.empty())
    fprintf(stderr, "morvane: %s\n", message.c_str());
  else
    fprintf(stderr, "morvane: %s: %s\n", file.c_str(), message.c_str());
}

void Console::note(const std::string& line) {
  if (quiet_) return;
  clear_region();
  fprintf(stderr, "%s\n", line.c_str());
}

void Console::log(const std::string& line) {
  clear_region();
  fprintf(stderr, "%s\n", line.c_str());
}

void Console::clear_region() {
  if (drawn_ == 0) return;
  // Back to the first line of the region, then erase to the end of the screen.
  fputc('\r', stderr);
  // draw writes no newline after the last line, so the cursor still rests on it: three lines need
  // two steps up.
  if (drawn_ > 1) fprintf(stderr, "\033[%dA", drawn_ - 1);
  fputs("\033[J", stderr);
  drawn_ = 0;
}

void Console::draw(const std::vector<std::string>& lines) {
  if (quiet_ || !terminal_) return;
  clear_region();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) fputc('\n', stderr);
    fputs(lines[i].c_str(), stderr);
  }
  drawn_ = static_cast<int>(lines.size());
  fflush(stderr);
}

void Console::keep(const std::string& line) {
  if (quiet_) return;
  clear_region();
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

bool Console::close_stdout() {
  if (!stdout_failed_) {
    errno = 0;
    // ferror also catches a write that failed earlier, outside document().
    if (fflush(stdout) != 0 || ferror(stdout)) stdout_broke();
  }
  clear_region();
  if (fclose(stdout) != 0 && !stdout_failed_) stdout_broke();
  return !stdout_failed_;
}
