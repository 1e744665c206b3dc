// Where the command's words go: documents to stdout, one per line, every
// write checked; messages and progress to stderr, where a terminal gets a
// region of progress lines redrawn in place.
#pragma once

#include <string>
#include <vector>

class Console {
 public:
  Console();

  // -q: no progress and no summary; messages about failures still appear.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  bool terminal() const { return terminal_; }
  // Columns available for a progress line: the terminal's width
  // (TIOCGWINSZ, else $COLUMNS, else 80), less one so no line wraps.
  int width() const;

  // One document on stdout. A failed write (a full disk, a closed pipe) is
  // reported once; the command then ends with status 1.
  void document(const std::string& json);
  // "morvane: FILE: MESSAGE" on stderr, whatever -q says.
  void error(const std::string& file, const std::string& message);
  // A summary line on stderr, left out with -q.
  void note(const std::string& line);
  // A line of FFmpeg's log on stderr (its level decides, not -q).
  void log(const std::string& line);

  // Redraws the progress region on a terminal with these lines.
  void draw(const std::vector<std::string>& lines);
  // A progress line that stays: on a terminal it replaces the region; on
  // anything else it is simply written.
  void keep(const std::string& line);

  // Flushes and closes stdout; false (after saying why) when anything
  // written there was lost.
  bool close_stdout();

 private:
  void clear_region();
  void stdout_broke();

  bool quiet_ = false;
  bool terminal_;
  int drawn_ = 0;  // lines of the region now on the screen
  bool stdout_failed_ = false;
};
