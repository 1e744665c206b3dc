#include "runner.h"

#include <morvane.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "documents.h"
#include "ffmpeg_log.h"
#include "files.h"
#include "io/file_place.h"
#include "io/transforms_file.h"
#include "progress.h"
#include "render/path_planner.h"
#include "report.h"

namespace {

// A job's end is seen within 1 % of the time it has run, at least 2 and at
// most 20 ms, so the next step of a file (or the next file) starts at once
// while a long render is not woken 500 times a second (each wake-up takes a
// core from the encoder). What the user sees (the progress lines, the JSON
// progress documents, FFmpeg's messages) changes at most 20 times a second.
constexpr double kPollShare = 0.01;
constexpr double kShortestPoll = 0.002;
constexpr double kLongestPoll = 0.02;
constexpr double kRefreshSeconds = 0.05;
constexpr size_t kWidestName = 24;

// The signal may land on any thread, a job's worker included, so the flag is
// a lock-free atomic: safe in a handler and between threads alike.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) { g_stop.store(true); }

bool not_stopped() { return !g_stop; }

// The command's own files: replaced only with -y, and a wait for a pipe's
// reader ends on Ctrl-C.
WriteRules write_rules(const CommonFlags& common) {
  return {.replace = common.existing == Existing::kReplace, .keep_waiting = not_stopped};
}

// The pause before the next look at a job that started at `since`.
double poll_pause(double since, double now) {
  return std::clamp((now - since) * kPollShare, kShortestPoll, kLongestPoll);
}

void sleep_poll(double seconds) {
  struct timespec pause = {0, static_cast<long>(seconds * 1e9)};
  nanosleep(&pause, nullptr);  // a signal cuts it short, which is what we want
}

// True once every kRefreshSeconds: when the progress is shown again.
class Refresh {
 public:
  bool due(double now) {
    if (now < next_) return false;
    next_ = now + kRefreshSeconds;
    return true;
  }

 private:
  double next_ = 0;
};

// A job of the library, freed when it goes: morvane_free waits for the
// worker and removes what an unfinished job wrote.
class Job {
 public:
  Job() = default;
  ~Job() { release(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  void hold(int id) {
    release();
    id_ = id;
    since_ = monotonic_seconds();
  }
  int id() const { return id_; }
  double since() const { return since_; }
  bool held() const { return id_ >= 0; }
  void release() {
    if (id_ >= 0) morvane_free(id_);
    id_ = -1;
  }

 private:
  int id_ = -1;
  double since_ = 0;
};

enum class Outcome { kNone, kDone, kSkipped, kFailed, kCancelled };

Outcome state_of(int job) {
  switch (morvane_status(job)) {
    case MORVANE_JOB_RUNNING:
      return Outcome::kNone;
    case MORVANE_JOB_DONE:
      return Outcome::kDone;
    case MORVANE_JOB_CANCELLED:
      return Outcome::kCancelled;
    default:
      return Outcome::kFailed;
  }
}

std::string job_error(int job) {
  std::optional<FlatDocument> doc = FlatDocument::parse(morvane_result(job));
  std::optional<std::string> error = doc ? doc->text("error") : std::nullopt;
  return error && !error->empty() ? *error : "job failed";
}

// What an analysis document says: its files, the input's shakiness, and
// how many of its frame pairs it could not measure.
struct AnalysisResult {
  std::string transforms;
  std::string settings;
  double shakiness = 0;
  long long frames = 0;
  long long unmeasured = 0;
};

// The line that says so, or none when every pair was measured.
std::string unmeasured_line(const AnalysisResult& a) {
  if (a.unmeasured <= 0) return "";
  return "the motion could not be measured in " + std::to_string(a.unmeasured) + " of " +
         std::to_string(std::max(a.frames - 1, a.unmeasured)) + " frame pairs";
}

AnalysisResult analysis_result(const char* document) {
  AnalysisResult r;
  if (std::optional<FlatDocument> doc = FlatDocument::parse(document)) {
    r.transforms = doc->text("transforms_path").value_or("");
    r.settings = doc->text("settings_path").value_or("");
    r.shakiness = doc->number("shakiness").value_or(0);
    r.frames = static_cast<long long>(doc->number("frames").value_or(0));
    r.unmeasured = static_cast<long long>(doc->number("unmeasured_pairs").value_or(0));
  }
  return r;
}

void remove_files(std::vector<std::string>& files) {
  for (const std::string& f : files)
    if (!f.empty()) unlink(f.c_str());
  files.clear();
}

bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string short_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > kWidestName) name = name.substr(0, kWidestName - 3) + "...";
  return name;
}

// How one job's progress reaches the user: the library's documents on
// stdout, a line in the terminal's region, or paced log lines.
class Watch {
 public:
  Watch(const CommonFlags& flags, Console& console, bool batch, std::string input)
      : flags_(flags), console_(console), batch_(batch), input_(std::move(input)) {}

  // A new job. `pass` is its pass as shown; "verify" stands for the
  // library's "detect" of an analysis of the result. `frames`, when known
  // (from an analysis), is what the progress counts against.
  void reset(const char* pass, long long frames = 0) {
    meter_ = Meter();
    pacer_ = LogPacer();
    pass_ = pass;
    frames_ = frames;
    last_document_.clear();
  }

  void poll(int job, double now) {
    const char* document = morvane_progress(job);
    if (flags_.json_progress) {
      emit(document);
      return;
    }
    std::optional<ProgressSample> sample = read_progress(document);
    if (!sample) return;
    if (pass_ == "verify") sample->pass = pass_;
    meter_.update(against_known_total(*sample, frames_), now);
    // Logs of a batch get one line per file instead.
    if (!console_.terminal() && !batch_ && meter_.started() && pacer_.due(meter_, now))
      console_.note(progress_text("", meter_));
  }

  // The job ended; `frames` is what it did when it finished.
  void finish(int job, bool done, long long frames, double now) {
    if (flags_.json_progress) {
      emit(morvane_progress(job));
      return;
    }
    if (!done || batch_) return;
    meter_.finish(pass_, frames, now);
    if (console_.terminal())
      console_.keep(progress_line("", meter_, console_.width()));
    else
      console_.note(progress_text("", meter_));
  }

  const Meter& meter() const { return meter_; }

 private:
  void emit(const char* document) {
    if (!document || last_document_ == document) return;
    last_document_ = document;
    if (!batch_) {
      console_.document(document);
      return;
    }
    if (std::optional<FlatDocument> doc = FlatDocument::parse(document)) {
      doc->prepend_text("input", input_);
      console_.document(doc->json());
    }
  }

  const CommonFlags& flags_;
  Console& console_;
  bool batch_;
  std::string input_;
  Meter meter_;
  LogPacer pacer_;
  std::string pass_;
  long long frames_ = 0;
  std::string last_document_;
};

enum class Stage { kWaiting, kAnalysing, kRendering, kVerifying, kEnded };

struct Task {
  Task(StabilizeFile& f, size_t n, const StabilizeArgs& args, Console& console, bool batch)
      : file(f), number(n), watch(args.common, console, batch, f.input) {}

  StabilizeFile& file;
  size_t number;  // from 1
  Stage stage = Stage::kWaiting;
  Job job;
  Watch watch;
  std::string transforms;               // the camera path the render reads
  std::vector<std::string> temporary;   // files of the analyses this task ran
  std::vector<CameraPose> raw;          // the path, for a report
  std::vector<CameraPose> result_path;  // the output's own, measured for a report
  bool analysed = false;
  long long frames = 0;  // the input's, once an analysis counted them
  double input_shakiness = NAN;
  double output_shakiness = NAN;
  std::string unmeasured;             // the input analysis's line on the pairs it could not measure
  std::string result;                 // the stabilize document
  std::vector<std::string> warnings;  // the report's doubts about the measurement
  Outcome outcome = Outcome::kNone;
  std::string error;  // why it failed, for the batch's summary
};

class StabilizeRun {
 public:
  StabilizeRun(std::vector<StabilizeFile>& files, const StabilizeArgs& args, bool batch,
               Console& console)
      : args_(args), batch_(batch), console_(console) {
    tasks_.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
      tasks_.emplace_back(std::make_unique<Task>(files[i], i + 1, args, console, batch));
  }

  int run() {
    for (auto& t : tasks_) {
      if (const std::optional<Problem>& p = t->file.refused)
        end(*t, Outcome::kFailed, p->file + ": " + p->message, true);
      else if (t->file.skipped)
        end(*t, Outcome::kSkipped, "");
    }
    const size_t parallel = static_cast<size_t>(args_.jobs);
    size_t next = 0;
    for (;;) {
      if (g_stop) cancel_all();
      while (!g_stop && running() < parallel && next < tasks_.size()) {
        Task& t = *tasks_[next++];
        if (t.stage == Stage::kWaiting) start(t);
      }
      if (running() == 0 && (next >= tasks_.size() || g_stop)) break;
      const double now = monotonic_seconds();
      const bool shown = refresh_.due(now);
      for (auto& t : tasks_)
        if (active(*t)) step(*t, now, shown);
      if (shown) {
        print_ffmpeg_log(console_);
        draw();
      }
      if (running() > 0) sleep_poll(pause());
    }
    bool failed = false;
    for (auto& t : tasks_) {
      if (t->stage == Stage::kWaiting) end(*t, Outcome::kCancelled, "cancelled");
      failed = failed || t->outcome == Outcome::kFailed;
    }
    print_ffmpeg_log(console_, true);
    if (batch_) summarize();
    if (g_stop) return kExitCancelled;
    return failed ? kExitFailed : kExitOk;
  }

 private:
  static bool active(const Task& t) {
    return t.stage != Stage::kWaiting && t.stage != Stage::kEnded;
  }

  size_t running() const {
    size_t n = 0;
    for (const auto& t : tasks_) n += active(*t) ? 1 : 0;
    return n;
  }

  // The youngest job sets the pace.
  double pause() const {
    const double now = monotonic_seconds();
    double seconds = kLongestPoll;
    for (const auto& t : tasks_)
      if (active(*t) && t->job.held()) seconds = std::min(seconds, poll_pause(t->job.since(), now));
    return seconds;
  }

  void cancel_all() {
    for (auto& t : tasks_)
      if (active(*t) && t->job.held()) morvane_cancel(t->job.id());
  }

  void start(Task& t) {
    // Without --transforms the input is analysed; with a report, also for
    // the shakiness before.
    if (args_.transforms.empty() || !args_.reports.empty()) {
      start_analysis(t, t.file.input, Stage::kAnalysing, "detect");
    } else {
      t.transforms = args_.transforms;
      start_render(t);
    }
  }

  void start_analysis(Task& t, const std::string& path, Stage stage, const char* pass,
                      long long frames = 0) {
    const int id = [&] {
      const JobLogName name(static_cast<int>(t.number), path);
      return morvane_analyze_start(path.c_str(), nullptr);
    }();
    if (id < 0) {
      end(t, Outcome::kFailed, morvane_last_error());
      return;
    }
    t.job.hold(id);
    t.stage = stage;
    t.watch.reset(pass, frames);
  }

  std::string options_of(const Task& t) const {
    std::string json = "{\"strength\":" + json_number(args_.strength);
    if (args_.crop_max) json += ",\"crop\":\"max\"";
    json += std::string(",\"sharpen\":") + (args_.sharpen ? "true" : "false");
    if (args_.audio == "none") json += ",\"keep_audio\":false";
    if (!args_.audio.empty()) json += ",\"audio\":" + json_quoted(args_.audio);
    if (!args_.streams.empty()) json += ",\"streams\":" + json_quoted(args_.streams);
    if (args_.crf >= 0) json += ",\"crf\":" + std::to_string(args_.crf);
    if (!args_.preset.empty()) json += ",\"preset\":" + json_quoted(args_.preset);
    if (!args_.codec.empty()) json += ",\"codec\":" + json_quoted(args_.codec);
    if (!args_.pixel_format.empty()) json += ",\"pixel_format\":" + json_quoted(args_.pixel_format);
    if (args_.bitrate > 0) json += ",\"bitrate\":" + std::to_string(args_.bitrate);
    json += ",\"path\":" + json_quoted(args_.path);
    json += ",\"transforms\":" + json_quoted(t.transforms);
    // Without -y an output that appears while the job runs is kept: the
    // job's final rename refuses to replace it.
    if (args_.common.existing != Existing::kReplace) json += ",\"overwrite\":false";
    return json + "}";
  }

  void start_render(Task& t) {
    if (!args_.reports.empty()) {
      // The file the render is about to read, read the same way.
      if (Status read = read_transforms(t.transforms.c_str(), t.raw); !read.ok()) {
        end(t, Outcome::kFailed, read.message());
        return;
      }
    }
    // A partial file of this output that a killed run left goes first.
    if (FilePlace place; find_file_place(t.file.output.c_str(), &place) == LinkRefusal::kNone)
      remove_stale_parts(place.path);
    const int id = [&] {
      const JobLogName name(static_cast<int>(t.number), t.file.input);
      return morvane_stabilize_start(t.file.input.c_str(), t.file.output.c_str(),
                                     options_of(t).c_str());
    }();
    if (id < 0) {
      end(t, Outcome::kFailed, morvane_last_error());
      return;
    }
    t.job.hold(id);
    t.stage = Stage::kRendering;
    t.watch.reset("transform", t.frames);
  }

  // `shown`: the progress is due to be shown again.
  void step(Task& t, double now, bool shown) {
    const int id = t.job.id();
    const Outcome state = state_of(id);
    if (state == Outcome::kNone) {
      if (shown) t.watch.poll(id, now);
      return;
    }
    const bool done = state == Outcome::kDone;
    const std::string error = done                           ? ""
                              : state == Outcome::kCancelled ? "cancelled"
                                                             : job_error(id);
    if (t.stage == Stage::kRendering) {
      if (done) t.result = morvane_result(id);
      const std::optional<FlatDocument> doc = FlatDocument::parse(t.result);
      const long long rendered =
          doc ? static_cast<long long>(doc->number("frames").value_or(0)) : 0;
      t.watch.finish(id, done, rendered, now);
      t.job.release();
      // The analysis files served this render only.
      remove_files(t.temporary);
      if (!done) return end(t, state, error);
      if (args_.reports.empty()) return end(t, Outcome::kDone, "");
      if (g_stop) return end(t, Outcome::kCancelled, "cancelled");
      return start_analysis(t, t.file.output, Stage::kVerifying, "verify", rendered);
    }
    // An analysis, of the input or of the result.
    const AnalysisResult analysis = done ? analysis_result(morvane_result(id)) : AnalysisResult();
    t.watch.finish(id, done, analysis.frames, now);
    t.job.release();
    if (done) {
      t.temporary.push_back(analysis.transforms);
      t.temporary.push_back(analysis.settings);
    }
    if (t.stage == Stage::kAnalysing) {
      if (!done) return end(t, state, error);
      t.analysed = true;
      t.frames = analysis.frames;
      t.input_shakiness = analysis.shakiness;
      t.unmeasured = unmeasured_line(analysis);
      t.transforms = args_.transforms.empty() ? analysis.transforms : args_.transforms;
      if (g_stop) return end(t, Outcome::kCancelled, "cancelled");
      return start_render(t);
    }
    if (done) {
      if (Status read = read_transforms(analysis.transforms.c_str(), t.result_path); !read.ok()) {
        remove_files(t.temporary);
        return end(t, Outcome::kFailed, "measuring the result: " + std::string(read.message()));
      }
    }
    remove_files(t.temporary);
    if (!done)
      return end(t, state, state == Outcome::kCancelled ? error : "measuring the result: " + error);
    t.output_shakiness = analysis.shakiness;
    write_report(t);
  }

  void write_report(Task& t) {
    const std::optional<FlatDocument> doc = FlatDocument::parse(t.result);
    ReportFacts facts;
    facts.input = t.file.input;
    facts.output = t.file.output;
    // The command's own analysis files are gone by now.
    facts.transforms = args_.transforms;
    facts.width = t.file.video.width;
    facts.height = t.file.video.height;
    facts.fps = t.file.video.fps;
    facts.strength = strength_used(args_.strength);
    facts.path = args_.path == "average" ? PATH_AVERAGE : PATH_OPTIMAL;
    facts.crop_max = args_.crop_max;
    facts.frames = doc ? static_cast<int>(doc->number("frames").value_or(0)) : 0;
    facts.input_shakiness = t.input_shakiness;
    facts.output_shakiness = t.output_shakiness;
    facts.camera = std::move(t.raw);
    facts.result = std::move(t.result_path);
    const ReportOutcome written = write_reports(facts, args_.reports, write_rules(args_.common));
    if (!written.failed.empty()) return end(t, Outcome::kFailed, written.failed, true);
    t.warnings = written.warnings;
    end(t, Outcome::kDone, "");
  }

  // The task's end: its document on stdout and its lines on stderr. A
  // message that names its own file (a check's, a report's) goes without
  // the input.
  void end(Task& t, Outcome outcome, const std::string& error, bool own_file = false) {
    t.stage = Stage::kEnded;
    t.outcome = outcome;
    t.error = own_file && error.rfind(t.file.input + ": ", 0) == 0
                  ? error.substr(t.file.input.size() + 2)
                  : error;
    remove_files(t.temporary);
    if (outcome == Outcome::kFailed && ends_with(t.error, kAlreadyExists)) existing_refused_ = true;
    if (batch_) return end_in_batch(t, error, own_file);
    if (outcome == Outcome::kSkipped) {
      console_.note(t.file.output + ": exists, skipped");
      console_.document(skipped_document(t));
      return;
    }
    if (outcome != Outcome::kDone) {
      if (!t.result.empty()) console_.document(t.result);
      console_.error(own_file ? "" : t.file.input, error);
      return;
    }
    const std::optional<FlatDocument> doc = FlatDocument::parse(t.result);
    char line[128];
    if (t.analysed) {
      snprintf(line, sizeof line, "shakiness before: %.3f", t.input_shakiness);
      console_.note(line);
      if (!t.unmeasured.empty()) console_.note(t.unmeasured);
    }
    if (!args_.reports.empty()) {
      snprintf(line, sizeof line, "shakiness after: %.3f", t.output_shakiness);
      console_.note(line);
    }
    snprintf(line, sizeof line, "crop: %.1f%%", doc ? doc->number("crop_percent").value_or(0) : 0);
    console_.note(line);
    console_.note("output: " + t.file.output);
    if (const std::string lost = left_out_of(doc); !lost.empty())
      console_.note("not kept: " + lost + " (" + t.file.output + " cannot hold them)");
    for (const std::string& r : args_.reports) console_.note("report: " + r);
    for (const std::string& w : t.warnings) console_.note("warning: " + w);
    // After the lines for a person, so that it never lands among them.
    console_.document(t.result);
  }

  // An output left as it was: success, and says so.
  std::string skipped_document(const Task& t) const {
    return std::string("{") + (batch_ ? "\"input\":" + json_quoted(t.file.input) + "," : "") +
           "\"ok\":\"true\",\"output\":" + json_quoted(t.file.output) + ",\"skipped\":true}";
  }

  std::string label_of(const Task& t) const {
    return "[" + std::to_string(t.number) + "/" + std::to_string(tasks_.size()) + "] " +
           t.file.input;
  }

  void end_in_batch(Task& t, const std::string& error, bool own_file) {
    const std::string label = label_of(t);
    switch (t.outcome) {
      case Outcome::kDone:
        if (std::optional<FlatDocument> doc = FlatDocument::parse(t.result)) {
          doc->prepend_text("input", t.file.input);
          console_.document(doc->json());
        }
        console_.note(label + ": done: " + t.file.output);
        if (const std::string lost = left_out_of(FlatDocument::parse(t.result)); !lost.empty())
          console_.note(label + ": not kept: " + lost);
        return;
      case Outcome::kSkipped:
        console_.document(skipped_document(t));
        console_.note(label + ": skipped: " + t.file.output + " exists");
        return;
      case Outcome::kCancelled:
        console_.document(failure_document(t.file.input, error));
        console_.note(label + ": cancelled");
        return;
      default:
        console_.document(failure_document(t.file.input, error));
        console_.error(own_file ? "" : t.file.input, error);
    }
  }

  // The batch's last line: "15 done, 3 skipped, 2 failed: a.mp4 (why), ...".
  void summarize() {
    int done = 0, skipped = 0, cancelled = 0, failed = 0;
    std::string failures;
    for (const auto& t : tasks_) {
      done += t->outcome == Outcome::kDone;
      skipped += t->outcome == Outcome::kSkipped;
      cancelled += t->outcome == Outcome::kCancelled;
      if (t->outcome != Outcome::kFailed) continue;
      ++failed;
      failures += (failures.empty() ? ": " : ", ") + t->file.input + " (" + t->error + ")";
    }
    std::string line = std::to_string(done) + " done";
    if (skipped) line += ", " + std::to_string(skipped) + " skipped";
    if (cancelled) line += ", " + std::to_string(cancelled) + " cancelled";
    console_.note(line + ", " + std::to_string(failed) + " failed" + failures);
    if (existing_refused_) console_.note(std::string("(") + kExistingHint + ")");
  }

  // The terminal's region: a line per running job.
  void draw() {
    if (!console_.terminal() || console_.quiet() || args_.common.json_progress) return;
    std::vector<std::string> lines;
    const int width = console_.width();
    for (const auto& t : tasks_) {
      if (!active(*t) || !t->watch.meter().started()) continue;
      const std::string label = batch_ ? "[" + std::to_string(t->number) + "/" +
                                             std::to_string(tasks_.size()) + "] " +
                                             short_name(t->file.input) + "  "
                                       : "";
      lines.push_back(progress_line(label, t->watch.meter(), width));
    }
    console_.draw(lines);
  }

  const StabilizeArgs& args_;
  bool batch_;
  Console& console_;
  std::vector<std::unique_ptr<Task>> tasks_;
  Refresh refresh_;
  bool existing_refused_ = false;  // a file failed because its output exists
};

}  // namespace

void install_signal_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

int run_stabilize(std::vector<StabilizeFile>& files, const StabilizeArgs& args, bool batch,
                  Console& console) {
  return StabilizeRun(files, args, batch, console).run();
}

int run_analyze(const AnalyzeArgs& args, Console& console) {
  Watch watch(args.common, console, false, args.input);
  watch.reset("detect");
  Job job;
  const int id = [&] {
    const JobLogName name(1, args.input);
    return morvane_analyze_start(args.input.c_str(),
                                 args.settings.empty() ? nullptr : args.settings.c_str());
  }();
  if (id < 0) {
    console.error(args.input, morvane_last_error());
    return kExitFailed;
  }
  job.hold(id);
  bool cancelled = false;
  Refresh refresh;
  Outcome state;
  while ((state = state_of(id)) == Outcome::kNone) {
    if (g_stop && !cancelled) {
      morvane_cancel(id);
      cancelled = true;
    }
    const double now = monotonic_seconds();
    if (refresh.due(now)) {
      watch.poll(id, now);
      print_ffmpeg_log(console);
      if (console.terminal() && !console.quiet() && !args.common.json_progress &&
          watch.meter().started())
        console.draw({progress_line("", watch.meter(), console.width())});
    }
    sleep_poll(poll_pause(job.since(), now));
  }
  if (state != Outcome::kDone) {
    const std::string error = state == Outcome::kCancelled ? "cancelled" : job_error(id);
    watch.finish(id, false, 0, monotonic_seconds());
    job.release();
    print_ffmpeg_log(console, true);
    console.error(args.input, error);
    return state == Outcome::kCancelled || g_stop ? kExitCancelled : kExitFailed;
  }
  const char* document = morvane_result(id);
  const AnalysisResult analysis = analysis_result(document);
  watch.finish(id, true, analysis.frames, monotonic_seconds());
  std::optional<FlatDocument> doc = FlatDocument::parse(document);
  std::string text = document;
  job.release();
  print_ffmpeg_log(console, true);
  // The document after the lines for a person, so that it never lands among them.
  if (const std::string line = unmeasured_line(analysis); !line.empty()) console.note(line);
  if (args.copy_to.empty() || !doc) {
    console.note("transforms: " + analysis.transforms);
    console.note("settings: " + analysis.settings);
    console.document(text);
    return kExitOk;
  }
  std::string transforms, error;
  if (!read_whole_file(analysis.transforms, transforms, error)) {
    console.error(analysis.transforms, "cannot read: " + error);
    return kExitFailed;
  }
  if (std::string failed = write_whole_file(args.copy_to, transforms, write_rules(args.common));
      !failed.empty()) {
    console.error(args.copy_to, "cannot write: " + failed);
    return kExitFailed;
  }
  // A settings file the user named points at the temporary transforms, so
  // those stay beside it; generated files go.
  std::vector<std::string> temporary;
  if (args.settings.empty()) temporary = {analysis.transforms, analysis.settings};
  remove_files(temporary);
  doc->set_text("transforms_path", args.copy_to);
  if (args.settings.empty()) doc->set_text("settings_path", "");
  console.note("transforms: " + args.copy_to);
  if (!args.settings.empty()) console.note("settings: " + args.settings);
  console.document(doc->json());
  return kExitOk;
}
