// Running the library's jobs from the command: the stabilize pipeline of
// each input (analysis, render, and for a report an analysis of the
// result) on up to N files at once, the progress it shows, Ctrl-C, and the
// temporary files of the analyses it ran.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "checks.h"
#include "console.h"

// Ctrl-C and SIGTERM cancel the running jobs; a closed stdout is a write
// error, not a signal.
void install_signal_handlers();
void ignore_broken_pipes();

// One input of a stabilize run, with what the checks found out.
struct StabilizeFile {
  std::string input;
  std::string output;
  VideoFacts video;
  std::optional<Problem> refused;  // a check failed: the file is not run
  bool skipped = false;            // its output exists and is left alone
};

// Runs every file that was not refused; the exit status (0 all done, 1
// any failed, 130 cancelled).
int run_stabilize(std::vector<StabilizeFile>& files, const StabilizeArgs& args, bool batch,
                  Console& console);

// Runs one analysis of `input`; the exit status. Prints the analysis
// document, and keeps or copies its files as `args` asks.
int run_analyze(const AnalyzeArgs& args, Console& console);
