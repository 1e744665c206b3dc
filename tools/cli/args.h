// The command line: each command's options, parsed with getopt_long, and
// its help text.
#pragma once

#include <string>
#include <vector>

#include "checks.h"
#include "ffmpeg_log.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// Options every job command takes.
struct CommonFlags {
  bool quiet = false;
  bool json_progress = false;
  Existing existing = Existing::kRefuse;  // the last of -y, -n and --skip-existing
  LogLevel loglevel = LogLevel::kError;   // FFmpeg's messages; -q silences them all
};

struct AnalyzeArgs {
  std::string input;
  std::string settings;  // --settings; empty: a temporary file
  std::string copy_to;   // -o: where the transforms go
  CommonFlags common;
};

struct StabilizeArgs {
  std::vector<std::string> inputs;
  std::string output;      // OUT or -o FILE, one input only
  std::string output_dir;  // -o DIR: a batch
  std::string extension;   // --extension, with its dot; empty: ".mp4"
  double strength = 5;     // the library rounds it to a whole strength
  bool crop_max = false;
  bool sharpen = true;
  std::string audio;             // "aac", "copy", "none"; empty: the library's default
  std::string streams;           // "all", "first"; empty: the library's default (all)
  std::string path = "optimal";  // "optimal" or "average"
  int crf = -1;                  // -1: not given
  std::string preset;            // empty: the library's default
  std::string codec;             // "h264", "h265", "av1", "vp9"; empty: the library's (h264)
  std::string pixel_format;      // "source", "auto"; empty: the library's default (auto)
  long long bitrate = 0;         // 0: not given
  std::string transforms;
  std::vector<std::string> reports;
  int jobs = 1;
  CommonFlags common;
};

// What parsing decided: run the command, or exit with `status` (help and
// version print and give 0; a usage error prints its line and gives 2).
struct Parsed {
  bool run = false;
  int status = kExitOk;
};

Parsed parse_probe(int argc, char** argv, std::string& file, LogLevel& loglevel);
Parsed parse_version(int argc, char** argv);
Parsed parse_analyze(int argc, char** argv, AnalyzeArgs& args);
Parsed parse_stabilize(int argc, char** argv, StabilizeArgs& args);
// The whole strength the library smooths with for a --strength of 0 to 10.
int strength_used(double strength);

// The top level: `morvane --help`, `morvane -V`, or a usage error.
void print_main_help();
void print_version();
int main_usage_error(const std::string& message);
