#include "ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace {

constexpr char kThreadPrefix[] = "mrn-job-";
constexpr size_t kLongestMessage = 1024;

struct Line {
  std::string file;
  std::string text;
};

struct Level {
  const char* name;
  LogLevel level;
  int ffmpeg;
};
constexpr Level kLevels[] = {{"quiet", LogLevel::kQuiet, AV_LOG_QUIET},
                             {"error", LogLevel::kError, AV_LOG_ERROR},
                             {"warning", LogLevel::kWarning, AV_LOG_WARNING},
                             {"info", LogLevel::kInfo, AV_LOG_INFO}};

// Shared by FFmpeg's threads, which log, and the main thread, which prints.
std::mutex g_mutex;
std::map<int, std::string> g_files;  // a job's key -> the file it logs as
std::string g_main_file;
std::deque<Line> g_lines;
pthread_t g_main;
std::atomic<int> g_level{AV_LOG_ERROR};

// Which file the calling thread's messages are about.
std::string file_of_this_thread() {
  if (pthread_equal(pthread_self(), g_main)) return g_main_file;
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "";
  if (strncmp(name, kThreadPrefix, strlen(kThreadPrefix)) != 0) return "";
  const auto it = g_files.find(atoi(name + strlen(kThreadPrefix)));
  return it == g_files.end() ? "" : it->second;
}

// Bytes a terminal would act on are shown as '?', as FFmpeg's own printer does.
void sanitise(std::string& text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
}

void on_log(void* context, int level, const char* format, va_list args) {
  if (level > g_level) return;
  // A line may come in several calls; only its first names the context.
  thread_local std::string partial;
  if (partial.empty() && context) {
    const AVClass* avclass = *static_cast<const AVClass* const*>(context);
    if (avclass && avclass->item_name)
      partial = std::string("[") + avclass->item_name(context) + "] ";
  }
  char text[kLongestMessage];
  vsnprintf(text, sizeof text, format, args);
  partial += text;
  if (partial.empty() || partial.back() != '\n') return;
  partial.pop_back();
  sanitise(partial);
  {
    const std::lock_guard<std::mutex> hold(g_mutex);
    g_lines.push_back({file_of_this_thread(), std::move(partial)});
  }
  partial.clear();
}

// The main thread's printer: the last line printed and how often it came
// again since.
struct Printer {
  Line last;
  int repeats = 0;
};
Printer g_printer;

std::string shown(const Line& line) {
  return line.file.empty() ? line.text : line.file + ": " + line.text;
}

void flush_repeats(Console& console) {
  if (g_printer.repeats == 0) return;
  const std::string times =
      g_printer.repeats == 1 ? "once" : std::to_string(g_printer.repeats) + " times";
  console.log(shown({g_printer.last.file, "(the message above came " + times + " more)"}));
  g_printer.repeats = 0;
}

}  // namespace

bool parse_log_level(const char* text, LogLevel& level) {
  for (const Level& l : kLevels) {
    if (strcmp(text, l.name) == 0) {
      level = l.level;
      return true;
    }
  }
  return false;
}

void route_ffmpeg_log(LogLevel level) {
  g_main = pthread_self();
  for (const Level& l : kLevels)
    if (l.level == level) g_level = l.ffmpeg;
  av_log_set_level(g_level);
  av_log_set_callback(on_log);
}

JobLogName::JobLogName(int key, const std::string& file) {
  {
    const std::lock_guard<std::mutex> hold(g_mutex);
    g_files[key] = file;
  }
  char name[16];
  snprintf(name, sizeof name, "%s%d", kThreadPrefix, key);
  named_ = pthread_getname_np(pthread_self(), saved_, sizeof saved_) == 0 &&
           pthread_setname_np(pthread_self(), name) == 0;
}

JobLogName::~JobLogName() {
  if (named_) pthread_setname_np(pthread_self(), saved_);
}

void set_main_log_name(const std::string& file) {
  const std::lock_guard<std::mutex> hold(g_mutex);
  g_main_file = file;
}

void print_ffmpeg_log(Console& console, bool last) {
  std::deque<Line> lines;
  {
    const std::lock_guard<std::mutex> hold(g_mutex);
    lines.swap(g_lines);
  }
  for (Line& line : lines) {
    if (line.file == g_printer.last.file && line.text == g_printer.last.text) {
      ++g_printer.repeats;
      continue;
    }
    flush_repeats(console);
    console.log(shown(line));
    g_printer.last = std::move(line);
  }
  // A repeat is told once the run of it ends: by another message, a quiet
  // moment, or the end of the command.
  if (lines.empty() || last) flush_repeats(console);
}
