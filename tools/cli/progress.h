// A job's progress as the command shows it: the pass, the percentage, the
// frames, the speed and the time left, in a line that fits the terminal or
// as plain log lines.
#pragma once

#include <optional>
#include <string>

struct ProgressSample {
  std::string pass;  // "detect" or "transform"
  int percent = 0;
  long long done = 0;
  long long total = 0;
};

// The sample in a progress document; empty for anything else.
std::optional<ProgressSample> read_progress(const char* document);

// The sample counted against `frames`, a count known for sure (an
// analysis's), instead of the library's estimate from the duration; a job
// that has not begun its frames stays as it is. The percentage stays below
// 100 until the job ends.
ProgressSample against_known_total(ProgressSample sample, long long frames);

// The speed and the time left of one job, measured from the first sample
// of each pass.
class Meter {
 public:
  void update(const ProgressSample& sample, double now);
  // The pass ended: 100 %, all frames done; `pass` names it when no
  // sample came before.
  void finish(const std::string& pass, long long frames, double now);
  const ProgressSample& sample() const { return sample_; }
  bool started() const { return started_; }
  double fps() const;
  // Seconds, or a negative number when not yet known.
  double seconds_left() const;

 private:
  ProgressSample sample_;
  bool started_ = false;
  bool finished_ = false;
  double pass_start_ = 0;
  long long frames_at_start_ = 0;
  double now_ = 0;
};

// "detect    [#####-----]  40%  36/90 frames  120.5 fps  0:03 left", with
// `label` in front, cut down to `width` columns: the bar shrinks first, then
// the time left, the speed and the frames go.
std::string progress_line(const std::string& label, const Meter& meter, int width);

// "detect: 40% (36/90 frames, 120.5 fps, 0:03 left)" for a log.
std::string progress_text(const std::string& label, const Meter& meter);

// Which plain progress lines a log gets: one when a pass starts, one per
// tenth of the work and at most one every few seconds otherwise.
class LogPacer {
 public:
  bool due(const Meter& meter, double now);

 private:
  std::string pass_;
  int tenth_ = -1;
  long long done_ = -1;
  double last_ = -1e9;
};

double monotonic_seconds();
