/*
 * Turns progress documents into samples, samples into speed and time left, and those into lines
 * for a terminal or a log. Meter keeps the latest sample and the start of its pass; progress_line
 * and progress_text both read it through pieces_of. LogPacer remembers the last state it approved
 * and decides when another line is due. Times are passed in as arguments, so one clock must serve
 * all calls on an object.
 */
#include "progress.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "documents.h"

namespace {

constexpr int kWidestBar = 30;
constexpr int kNarrowestBar = 8;
constexpr double kLogEverySeconds = 5.0;
constexpr double kFewestSecondsForSpeed = 0.2;

std::string format(const char* pattern, double a) {
  char text[64];
  snprintf(text, sizeof text, pattern, a);
  return text;
}

// Rounds to the nearest second: 59.6 gives "1:00" and 3725 gives "1:02:05". A negative value means
// the time is unknown.
std::string clock_text(double seconds) {
  if (seconds < 0) return "--:--";
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

struct Pieces {
  std::string pass, percent, frames, fps, left;
};

Pieces pieces_of(const Meter& meter) {
  const ProgressSample& s = meter.sample();
  Pieces p;
  p.pass = s.pass;
  char percent[16];
  // Padded to three digits so that the text after it does not shift as the number grows.
  snprintf(percent, sizeof percent, "%3d%%", s.percent);
  p.percent = percent;
  p.frames = std::to_string(s.done) + "/" + std::to_string(s.total) + " frames";
  const double fps = meter.fps();
  p.fps = fps > 0 ? format("%.1f fps", fps) : "--- fps";
  p.left = clock_text(meter.seconds_left()) + " left";
  return p;
}

}  // namespace

// Setting the system's date does not move this clock; only differences between two readings mean
// anything.
double monotonic_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<ProgressSample> read_progress(const char* document) {
  // A null document is read as empty text, which does not parse and so gives no sample. A missing
  // "pass" does the same, while missing numbers count as 0.
  std::optional<FlatDocument> doc = FlatDocument::parse(document ? document : "");
  if (!doc) return std::nullopt;
  std::optional<std::string> pass = doc->text("pass");
  if (!pass) return std::nullopt;
  ProgressSample s;
  s.pass = *pass;
  s.percent = static_cast<int>(doc->number("percent").value_or(0));
  s.done = static_cast<long long>(doc->number("frames_done").value_or(0));
  s.total = static_cast<long long>(doc->number("frames_total").value_or(0));
  return s;
}

ProgressSample against_known_total(ProgressSample sample, long long frames) {
  if (frames <= 0 || (sample.done == 0 && sample.total == 0)) return sample;
  sample.total = std::max(frames, sample.done);
  // With 200 known frames, 50 done give 25%. With 210 done the total grows to 210 and the
  // percentage stops at 99, because seconds_left takes 100 to mean that nothing remains.
  sample.percent = static_cast<int>(std::min(99LL, sample.done * 100 / sample.total));
  return sample;
}

void Meter::update(const ProgressSample& sample, double now) {
  // A stabilize job opening its input has nothing to show yet.
  if (sample.done == 0 && sample.total == 0) return;
  // A new pass restarts the speed measurement, leaving out frames done before its first sample: 40
  // frames at first and 100 two seconds later make 30 fps.
  if (!started_ || sample.pass != sample_.pass) {
    finished_ = false;
    pass_start_ = now;
    frames_at_start_ = sample.done;
  }
  started_ = true;
  sample_ = sample;
  now_ = now;
}

void Meter::finish(const std::string& pass, long long frames, double now) {
  // With no sample before it, the pass starts and ends at the same moment, so fps() returns 0 and
  // the speed is shown as dashes.
  if (!started_) {
    sample_.pass = pass;
    pass_start_ = now;
    started_ = true;
  }
  finished_ = true;
  sample_.percent = 100;
  sample_.done = frames;
  sample_.total = frames;
  now_ = now;
}

double Meter::fps() const {
  const double elapsed = now_ - pass_start_;
  // Early on a speed would be noise; at the end it is the pass's own.
  if (elapsed <= 0 || (!finished_ && elapsed < kFewestSecondsForSpeed)) return 0;
  return static_cast<double>(sample_.done - frames_at_start_) / elapsed;
}

double Meter::seconds_left() const {
  if (sample_.percent >= 100) return 0;
  const double rate = fps();
  // -1 stands for unknown, which clock_text shows as "--:--".
  if (rate <= 0 || sample_.total <= 0) return -1;
  return static_cast<double>(std::max(0LL, sample_.total - sample_.done)) / rate;
}

std::string progress_line(const std::string& label, const Meter& meter, int width) {
  Pieces p = pieces_of(meter);
  std::string pass = p.pass;
  // Short names are padded so that bars under labels of equal length line up; longer names stay
  // whole.
  if (pass.size() < 9) pass.resize(9, ' ');
  const auto join = [&](bool frames, bool fps, bool left) {
    std::string tail = p.percent;
    if (frames) tail += "  " + p.frames;
    if (fps) tail += "  " + p.fps;
    if (left) tail += "  " + p.left;
    return tail;
  };
  // The fullest form that fits, the bar as wide as the room left allows.
  const bool choices[][3] = {
      {true, true, true}, {true, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : choices) {
    const std::string tail = join(c[0], c[1], c[2]);
    // The 4 counts the space and brackets around the bar and the space after it. At width 79, with
    // no label, a 9-character pass and a 40-character tail, 26 columns remain for the bar.
    const int room = width - static_cast<int>(label.size() + pass.size() + tail.size()) - 4;
    if (room >= kNarrowestBar) {
      const int bar = std::min(room, kWidestBar);
      // At 25% a bar of 26 gets 6 marks. The clamp keeps both repeat counts from going negative,
      // which the casts to size_t would turn into huge lengths.
      const int filled = std::clamp(meter.sample().percent * bar / 100, 0, bar);
      return label + pass + " [" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(bar - filled), '-') + "] " + tail;
    }
  }
  std::string line = label + p.pass + " " + p.percent;
  if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(std::max(width, 0)));
  return line;
}

std::string progress_text(const std::string& label, const Meter& meter) {
  const Pieces p = pieces_of(meter);
  std::string percent = p.percent;
  percent.erase(0, percent.find_first_not_of(' '));
  return label + p.pass + ": " + percent + " (" + p.frames + ", " + p.fps + ", " + p.left + ")";
}

// Going from 19% to 20% is due at once; from 20% to 29% a line needs both new frames and five
// seconds since the last approved one. State changes only when the answer is true, so refused
// calls do not restart that wait.
bool LogPacer::due(const Meter& meter, double now) {
  const ProgressSample& s = meter.sample();
  const bool new_pass = s.pass != pass_;
  const bool new_tenth = s.percent / 10 != tenth_;
  const bool late = s.done != done_ && now - last_ >= kLogEverySeconds;
  if (!new_pass && !new_tenth && !late) return false;
  pass_ = s.pass;
  tenth_ = s.percent / 10;
  done_ = s.done;
  last_ = now;
  return true;
}
