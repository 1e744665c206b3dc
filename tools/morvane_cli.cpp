// The `morvane` command: probe, analyse and stabilise a video from a shell.
// Built only on the public header, like any other host of the library.
#include <dlfcn.h>
#include <morvane.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Runs one subcommand against the morvane library and turns its outcome into an exit status.
// Analysis and stabilising are jobs that the library runs by number: a command starts one, run_job
// polls it while Progress draws on stderr, and the command then reads the result document and
// frees the job. Stabilising without a given camera path runs an analysis first and passes its
// transforms path on to the second job. A signal only sets g_stop, which the polling loop turns
// into a cancel. Documents go to stdout, and main checks at the end that they were written.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;
constexpr long kPollNs = 50'000'000;  // 20 looks a second
constexpr int kBarWidth = 30;

const char kUsage[] =
    "usage:\n"
    "  morvane probe FILE\n"
    "  morvane analyze FILE [--settings PATH]\n"
    "  morvane stabilize IN OUT [--strength N] [--crop max] [--no-sharpen] [--no-audio]\n"
    "                    [--transforms PATH]\n"
    "  morvane version\n"
    "  morvane --help\n"
    "\n"
    "probe      prints the file's properties as JSON\n"
    "analyze    measures the camera path and prints the analysis document\n"
    "stabilize  renders OUT along the smoothed path (analysing IN first unless\n"
    "           --transforms names a camera path) and prints the result document\n"
    "\n"
    "  --strength N     smoothing strength 0 to 10 (default 5)\n"
    "  --crop max       no zoom: keep the whole picture, borders may show\n"
    "  --no-sharpen     do not sharpen the rendered frames\n"
    "  --no-audio       leave the audio out\n"
    "  --transforms P   a transforms file from an earlier analysis\n"
    "  --settings P     where the analysis writes its settings file\n"
    "\n"
    "Progress goes to stderr, the document to stdout. Exit status: 0 done,\n"
    "1 failed, 2 usage error, 130 cancelled (Ctrl-C).\n";

// Written by the signal handler and read by run_job. It is never reset, so a Ctrl-C that lands
// between the analysis and the render cancels the second job on its first poll.
volatile sig_atomic_t g_stop = 0;

// Does nothing but set the flag, because few functions may be called inside a signal handler; the
// call to morvane_cancel is left to run_job.
void on_signal(int) { g_stop = 1; }

void install_signal_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The media libraries that the library loads print encoder banners and
// statistics at their default log level, which would bury the progress.
// Only errors stay; the library's own messages come through the jobs.
void quiet_media_logs() {
  constexpr int kLogLevelError = 16;
  using SetLevel = void (*)(int);
  // The function is looked up by name at run time, so this program needs no link to the media
  // libraries; if the symbol is not found, the log level stays as it is.
  if (void* symbol = dlsym(RTLD_DEFAULT, "av_log_set_level"))
    reinterpret_cast<SetLevel>(symbol)(kLogLevelError);
}

// Returns the usage status so that callers can report and leave in one statement. A null message
// prints the usage text alone, as for a call with no command.
int usage_error(const char* message) {
  if (message) fprintf(stderr, "morvane: %s\n", message);
  fputs(kUsage, stderr);
  return kExitUsage;
}

void sleep_poll() {
  struct timespec pause = {0, kPollNs};
  nanosleep(&pause, nullptr);  // a signal cuts it short, which is what we want
}

// Uses the monotonic clock, so setting the system time cannot disturb the spacing of progress
// lines. Only differences between two calls mean anything.
double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// --- the library's flat JSON documents --------------------------------------

// The text after "key": in a flat document, or null.
const char* member(const char* doc, const char* key) {
  if (!doc) return nullptr;
  // The quotes and colon are part of the pattern, so "done" does not match inside "frames_done".
  // The search is plain text: it finds the first occurrence and expects no space before the colon.
  const std::string pattern = std::string("\"") + key + "\":";
  const char* at = strstr(doc, pattern.c_str());
  // The result points into doc, so it must not be used after the document is gone.
  return at ? at + pattern.size() : nullptr;
}

// The fallback covers a null document or an absent key. A value that is present but not a number
// reads as 0, since strtoll then converts nothing.
long long member_int(const char* doc, const char* key, long long fallback) {
  const char* at = member(doc, key);
  return at ? strtoll(at, nullptr, 10) : fallback;
}

double member_double(const char* doc, const char* key, double fallback) {
  const char* at = member(doc, key);
  return at ? strtod(at, nullptr) : fallback;
}

// A string member, with the escapes the library writes (\" \\ \u00XX) undone.
bool member_string(const char* doc, const char* key, std::string& out) {
  const char* at = member(doc, key);
  // A missing key or a value that is not a string returns here, before out is cleared, so the
  // caller's text survives.
  if (!at || *at != '"') return false;
  out.clear();
  for (const char* p = at + 1; *p; ++p) {
    if (*p == '"') return true;
    if (*p == '\\' && p[1]) {
      ++p;
      // Needs the 'u' and four more characters, so a cut escape never reads past the end of the
      // document.
      if (*p == 'u' && strlen(p) >= 5) {
        char hex[5] = {p[1], p[2], p[3], p[4], '\0'};
        out += static_cast<char>(strtol(hex, nullptr, 16));
        p += 4;
      } else {
        out += *p;
      }
    } else {
      out += *p;
    }
  }
  return false;  // unterminated: a cut document
}

// A path or other text as a JSON string member value.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those from 0x80 up, as in UTF-8 names, out of the control
  // character branch, so they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// --- progress ------------------------------------------------------------------

class Progress {
 public:
  Progress() : terminal_(isatty(STDERR_FILENO) == 1) {}

  void update(const char* doc) {
    std::string pass;
    // A document that is null or names no pass is ignored, so the caller can hand over whatever
    // morvane_progress returns.
    if (!member_string(doc, "pass", pass)) return;
    const int percent = static_cast<int>(member_int(doc, "percent", 0));
    const long long done = member_int(doc, "frames_done", 0);
    const long long total = member_int(doc, "frames_total", 0);
    // A stabilize job opening its input has nothing to show yet.
    if (done == 0 && total == 0) return;
    if (terminal_) {
      draw_bar(pass, percent, done, total);
    } else {
      print_line(pass, percent, done, total);
    }
  }

  // Ends a bar line so later messages start on a fresh line.
  void finish() {
    if (terminal_ && drawn_) fputc('\n', stderr);
    // Clearing the flag makes a second call harmless: only a bar drawn since the last call gets a
    // newline.
    drawn_ = false;
  }

 private:
  void draw_bar(const std::string& pass, int percent, long long done, long long total) {
    // A finished pass keeps its last bar on screen, and the new pass starts on the line below.
    if (pass != pass_) finish();
    pass_ = pass;
    // 50 percent fills 50 * 30 / 100 = 15 cells. The clamp matters because a percentage outside 0
    // to 100 would make one of the two lengths negative, and the cast to size_t would turn that
    // into a huge string.
    const int filled = std::max(0, std::min(kBarWidth, percent * kBarWidth / 100));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    // The carriage return and the erase sequence wipe the old bar first, so a shorter text leaves
    // no remains of a longer one.
    fprintf(stderr, "\r\033[K%-9s [%s] %3d%%  %lld/%lld frames", pass.c_str(), bar.c_str(), percent,
            done, total);
    fflush(stderr);
    drawn_ = true;
  }

  // A line per pass start, per tenth of the work and at most every few
  // seconds otherwise, so a log file stays short.
  void print_line(const std::string& pass, int percent, long long done, long long total) {
    const double now = now_seconds();
    const bool new_pass = pass != pass_;
    // 47 percent is tenth 4, so the next line for this reason comes at 50. The starting value of
    // -1 differs from the tenth of a first update at 0 percent.
    const bool new_tenth = percent / 10 != tenth_;
    // The frame count must have moved as well, so a stalled job does not repeat the same line
    // every five seconds.
    const bool due = done != last_done_ && now - last_line_ >= 5.0;
    if (!new_pass && !new_tenth && !due) return;
    pass_ = pass;
    tenth_ = percent / 10;
    last_done_ = done;
    last_line_ = now;
    fprintf(stderr, "%s: %d%% (%lld/%lld frames)\n", pass.c_str(), percent, done, total);
    fflush(stderr);
  }

  bool terminal_;
  bool drawn_ = false;
  std::string pass_;
  int tenth_ = -1;
  long long last_done_ = -1;
  double last_line_ = 0;
};

// --- jobs ----------------------------------------------------------------------

enum class Outcome { kDone, kFailed, kCancelled };

// Polls the job to its end with progress; Ctrl-C cancels it and waits for
// the worker, so the library removes what the job wrote. The job stays
// allocated for the caller to read and free.
Outcome run_job(int job, Progress& progress) {
  bool cancelled = false;
  for (;;) {
    // The local flag makes sure the cancel is sent once, although g_stop stays set while the loop
    // goes on polling until the worker has ended.
    if (g_stop && !cancelled) {
      morvane_cancel(job);
      cancelled = true;
    }
    const int state = morvane_status(job);
    if (state != MORVANE_JOB_RUNNING) {
      progress.finish();
      // A job that finishes or fails after the cancel was sent still counts as cancelled, so the
      // user's Ctrl-C decides the exit status.
      if (state == MORVANE_JOB_DONE && !cancelled) return Outcome::kDone;
      if (state == MORVANE_JOB_CANCELLED || cancelled) return Outcome::kCancelled;
      return Outcome::kFailed;
    }
    if (!cancelled) progress.update(morvane_progress(job));
    sleep_poll();
  }
}

// Reports a job that did not finish and frees it; the exit status.
int job_ended_badly(int job, Outcome outcome) {
  // A cancelled job has no error to look up, so only a short note is printed.
  if (outcome == Outcome::kCancelled) {
    morvane_free(job);
    fputs("cancelled\n", stderr);
    return kExitCancelled;
  }
  std::string message;
  // The message is copied into a string here because the job, and its document with it, is freed
  // before the message is printed.
  if (!member_string(morvane_result(job), "error", message) || message.empty())
    message = "job failed";
  morvane_free(job);
  fprintf(stderr, "morvane: %s\n", message.c_str());
  return kExitFailed;
}

// For a start call that returned a negative number: there is no job to free, and the reason comes
// from morvane_last_error.
int start_failed() {
  fprintf(stderr, "morvane: %s\n", morvane_last_error());
  return kExitFailed;
}

// --- commands ------------------------------------------------------------------

int cmd_probe(int argc, char** argv) {
  // argc and argv hold only what follows the command name, so argv[0] is the file.
  if (argc != 1) return usage_error("probe takes one FILE");
  const char* json = nullptr;
  if (!morvane_probe(argv[0], &json)) {
    fprintf(stderr, "morvane: %s\n", morvane_last_error());
    return kExitFailed;
  }
  printf("%s\n", json);
  return kExitOk;
}

int cmd_version(int argc) {
  if (argc != 0) return usage_error("version takes no arguments");
  printf("morvane %s\n", morvane_version());
  return kExitOk;
}

// What one analysis leaves for later steps, copied out of the result document so that it outlives
// the freed job.
struct Analysis {
  std::string transforms_path;
  std::string settings_path;
  double shakiness = 0;
};

// Runs one analysis; fills `analysis` and, with print_document, prints
// the result document. An exit status, or -1 when the analysis finished.
int analyze(const char* input, const char* settings, Progress& progress, bool print_document,
            Analysis& analysis) {
  const int job = morvane_analyze_start(input, settings);
  if (job < 0) return start_failed();
  const Outcome outcome = run_job(job, progress);
  // job_ended_badly frees the job on this path; the success path below frees it itself, after the
  // last read of doc.
  if (outcome != Outcome::kDone) return job_ended_badly(job, outcome);
  const char* doc = morvane_result(job);
  if (print_document) printf("%s\n", doc);
  member_string(doc, "transforms_path", analysis.transforms_path);
  member_string(doc, "settings_path", analysis.settings_path);
  analysis.shakiness = member_double(doc, "shakiness", 0);
  morvane_free(job);
  return -1;
}

int cmd_analyze(int argc, char** argv) {
  const char* input = nullptr;
  const char* settings = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--settings") == 0) {
      if (i + 1 >= argc) return usage_error("--settings needs a PATH");
      settings = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage_error((std::string("unknown option ") + argv[i]).c_str());
    } else if (!input) {
      input = argv[i];
    } else {
      return usage_error("analyze takes one FILE");
    }
  }
  if (!input) return usage_error("analyze needs a FILE");
  Progress progress;
  Analysis analysis;
  const int status = analyze(input, settings, progress, true, analysis);
  // Translates the -1 of a finished analysis into exit status 0; other values are already exit
  // statuses.
  return status < 0 ? kExitOk : status;
}

// The pointers refer to the argv strings, which live as long as the program, so nothing is copied
// or freed.
struct StabilizeArgs {
  const char* input = nullptr;
  const char* output = nullptr;
  int strength = 5;
  bool crop_max = false;
  bool sharpen = true;
  bool audio = true;
  const char* transforms = nullptr;
};

bool parse_strength(const char* text, int& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 10) return false;
  out = static_cast<int>(value);
  return true;
}

// Fills args from the command line. Returns -1 to carry on, or the exit status of a usage error
// that has already been printed. Options and file names may be mixed; the first plain argument is
// the input, the second the output.
int parse_stabilize(int argc, char** argv, StabilizeArgs& args) {
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (strcmp(arg, "--strength") == 0) {
      // has_value is tested first, so ++i never steps past the last argument.
      if (!has_value || !parse_strength(argv[++i], args.strength))
        return usage_error("--strength needs a whole number from 0 to 10");
    } else if (strcmp(arg, "--crop") == 0) {
      if (!has_value || strcmp(argv[++i], "max") != 0)
        return usage_error("--crop takes the value max");
      args.crop_max = true;
    } else if (strcmp(arg, "--no-sharpen") == 0) {
      args.sharpen = false;
    } else if (strcmp(arg, "--no-audio") == 0) {
      args.audio = false;
    } else if (strcmp(arg, "--transforms") == 0) {
      if (!has_value) return usage_error("--transforms needs a PATH");
      args.transforms = argv[++i];
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return usage_error((std::string("unknown option ") + arg).c_str());
    } else if (!args.input) {
      args.input = arg;
    } else if (!args.output) {
      args.output = arg;
    } else {
      return usage_error("stabilize takes IN and OUT");
    }
  }
  if (!args.input || !args.output) return usage_error("stabilize needs IN and OUT");
  // stabilize_options leaves out an empty path, so without this check the render would start with
  // no camera path named and no analysis run.
  if (args.transforms && args.transforms[0] == '\0')
    return usage_error("--transforms needs a PATH");
  return -1;
}

// Builds the options document. The defaults with a path p.trf give
// {"strength":5,"sharpen":true,"keep_audio":true,"transforms":"p.trf"}; crop appears only when
// asked for. The path goes through json_string because quotes or backslashes in it would break the
// document.
std::string stabilize_options(const StabilizeArgs& args, const std::string& transforms) {
  std::string json = "{\"strength\":" + std::to_string(args.strength);
  if (args.crop_max) json += ",\"crop\":\"max\"";
  json += std::string(",\"sharpen\":") + (args.sharpen ? "true" : "false");
  json += std::string(",\"keep_audio\":") + (args.audio ? "true" : "false");
  if (!transforms.empty()) json += ",\"transforms\":" + json_string(transforms);
  return json + "}";
}

int cmd_stabilize(int argc, char** argv) {
  StabilizeArgs args;
  const int parsed = parse_stabilize(argc, argv, args);
  if (parsed >= 0) return parsed;

  Progress progress;
  Analysis analysis;
  bool analysed = false;
  if (!args.transforms) {
    // The analysis document is not printed, so stdout carries just the result of the render.
    const int status = analyze(args.input, nullptr, progress, false, analysis);
    if (status >= 0) return status;
    analysed = true;
  }
  const std::string transforms = args.transforms ? args.transforms : analysis.transforms_path;
  const std::string options = stabilize_options(args, transforms);

  int status = kExitOk;
  const int job = morvane_stabilize_start(args.input, args.output, options.c_str());
  if (job < 0) {
    status = start_failed();
  } else {
    const Outcome outcome = run_job(job, progress);
    if (outcome != Outcome::kDone) {
      status = job_ended_badly(job, outcome);
    } else {
      const char* doc = morvane_result(job);
      printf("%s\n", doc);
      // Pushes the document out before the summary, as stdout may be buffered while stderr is not;
      // sharing one log, they would otherwise appear in the wrong order.
      fflush(stdout);
      std::string output;
      if (!member_string(doc, "output", output)) output = args.output;
      // With --transforms no analysis ran here, so there is no shakiness figure to show.
      if (analysed) {
        fprintf(stderr, "shakiness before: %.3f\n", analysis.shakiness);
      }
      fprintf(stderr, "crop: %.1f%%\n", member_double(doc, "crop_percent", 0));
      fprintf(stderr, "output: %s\n", output.c_str());
      morvane_free(job);
    }
  }
  return status;
}

// A document that did not reach stdout (a full disk, a closed pipe) is a
// failure, not a success.
int finish_output(int status) {
  // Output to a file or pipe is buffered, so a write error may only show up at this flush; ferror
  // also catches one from an earlier write.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "morvane: cannot write to stdout: %s\n", strerror(errno));
    // Only a success is turned into a failure; a status such as 130 for a cancel is kept.
    return status == kExitOk ? kExitFailed : status;
  }
  return status;
}

int run_command(const char* command, int argc, char** argv) {
  // Looks for a help flag anywhere among the arguments before any command runs, so it wins over
  // wrong or missing operands.
  for (int i = 0; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return kExitOk;
    }
  // Comes before the commands so that the log level is already lowered when a job starts.
  quiet_media_logs();
  if (strcmp(command, "probe") == 0) return cmd_probe(argc, argv);
  if (strcmp(command, "version") == 0) return cmd_version(argc);
  // Only the job commands turn Ctrl-C into a cancel; a probe stays
  // interruptible the ordinary way.
  install_signal_handlers();
  if (strcmp(command, "analyze") == 0) return cmd_analyze(argc, argv);
  if (strcmp(command, "stabilize") == 0) return cmd_stabilize(argc, argv);
  return usage_error((std::string("unknown command ") + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error(nullptr);
  const char* command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "help") == 0) {
    fputs(kUsage, stdout);
    return finish_output(kExitOk);
  }
  // Drops the program and command names, so each command counts only its own arguments.
  return finish_output(run_command(command, argc - 2, argv + 2));
}
