// The `morvane` command: probe, analyse and stabilise videos from a shell.
// It is a host of the public interface like any other, except that a
// report links the library's own camera-path code (see CMakeLists.txt).
#include <morvane.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "checks.h"
#include "console.h"
#include "ffmpeg_log.h"
#include "runner.h"

namespace {

int cmd_probe(int argc, char** argv, Console& console) {
  std::string file;
  LogLevel loglevel = LogLevel::kError;
  const Parsed parsed = parse_probe(argc, argv, file, loglevel);
  if (!parsed.run) return parsed.status;
  route_ffmpeg_log(loglevel);
  set_main_log_name(file);
  const char* json = nullptr;
  const bool probed = morvane_probe(file.c_str(), &json);
  print_ffmpeg_log(console, true);
  if (!probed) {
    console.error(file, morvane_last_error());
    return kExitFailed;
  }
  console.document(json);
  return kExitOk;
}

// FFmpeg's messages at the level asked, none at all with -q.
void route_log(const CommonFlags& common) {
  route_ffmpeg_log(common.quiet ? LogLevel::kQuiet : common.loglevel);
}

int cmd_version(int argc, char** argv) {
  const Parsed parsed = parse_version(argc, argv);
  if (!parsed.run) return parsed.status;
  print_version();
  return kExitOk;
}

int refused(Console& console, const Problem& problem, const char* hint = nullptr) {
  console.error(problem.file, problem.message);
  if (hint && problem.message == kAlreadyExists) console.note(std::string("(") + hint + ")");
  return kExitFailed;
}

// Files that exist are refused unless -y: analyze has nothing to skip.
Existing replace_or_refuse(const CommonFlags& common) {
  return common.existing == Existing::kReplace ? Existing::kReplace : Existing::kRefuse;
}

int cmd_analyze(int argc, char** argv, Console& console) {
  AnalyzeArgs args;
  const Parsed parsed = parse_analyze(argc, argv, args);
  if (!parsed.run) return parsed.status;
  console.set_quiet(args.common.quiet);
  route_log(args.common);
  for (const std::string* file : {&args.settings, &args.copy_to}) {
    if (file->empty()) continue;
    std::optional<Problem> p = check_writable_file(*file, replace_or_refuse(args.common));
    if (!p) p = check_not_an_input(*file, {args.input});
    if (p) return refused(console, *p, "-y replaces it");
  }
  install_signal_handlers();
  return run_analyze(args, console);
}

// The checks of one input and its output; the file is skipped when its
// output exists and --skip-existing was given.
std::optional<Problem> check_file(StabilizeFile& f, const StabilizeArgs& args) {
  bool skip = false;
  std::optional<Problem> p = check_writable_file(f.output, args.common.existing, &skip);
  if (p && p->message == "is a directory") p->message += " (a trailing / writes into it)";
  if (!p) p = check_video_extension(f.output, args.codec);
  if (p || skip) {
    f.skipped = !p;
    return p;
  }
  if (std::optional<Problem> input = check_not_an_input(f.output, {f.input})) return input;
  set_main_log_name(f.input);
  return check_input_video(f.input, f.video);
}

// Every check that can fail before the work, for each file; in a batch a
// file that fails is reported and left out, anywhere else the run stops.
int cmd_stabilize(int argc, char** argv, Console& console) {
  StabilizeArgs args;
  const Parsed parsed = parse_stabilize(argc, argv, args);
  if (!parsed.run) return parsed.status;
  console.set_quiet(args.common.quiet);
  route_log(args.common);
  const bool batch = !args.output_dir.empty();
  if (batch) {
    if (std::optional<Problem> p = check_writable_directory(args.output_dir))
      return refused(console, *p);
  }
  if (!args.transforms.empty()) {
    if (std::optional<Problem> p = check_transforms_file(args.transforms))
      return refused(console, *p);
  }
  for (const std::string& report : args.reports) {
    std::optional<Problem> p = check_writable_file(report, replace_or_refuse(args.common));
    if (!p) p = check_not_an_input(report, args.inputs);
    if (p) return refused(console, *p, kExistingHint);
  }

  const std::vector<std::string> outputs =
      batch ? batch_output_names(args.inputs, args.output_dir, args.extension)
      : args.output.empty()
          ? std::vector<std::string>{stabilized_name(args.inputs[0], "", args.extension)}
          : std::vector<std::string>{args.output};
  std::vector<StabilizeFile> files;
  for (size_t i = 0; i < args.inputs.size(); ++i) {
    StabilizeFile f;
    f.input = args.inputs[i];
    f.output = outputs[i];
    const std::optional<Problem> p = check_file(f, args);
    print_ffmpeg_log(console);
    if (p && !batch) return refused(console, *p, kExistingHint);
    if (p) f.refused = *p;
    files.push_back(std::move(f));
  }
  if (static_cast<size_t>(args.jobs) > files.size()) args.jobs = static_cast<int>(files.size());
  print_ffmpeg_log(console, true);
  install_signal_handlers();
  return run_stabilize(files, args, batch, console);
}

int run_command(int argc, char** argv, Console& console) {
  if (argc < 2) return main_usage_error("no command given");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    if (command == "help" && argc >= 3 && argv[2][0] != '-') {
      // `morvane help stabilize` is `morvane stabilize --help`.
      char help_flag[] = "--help";
      char* forwarded[] = {argv[0], argv[2], help_flag, nullptr};
      return run_command(3, forwarded, console);
    }
    print_main_help();
    return kExitOk;
  }
  if (command == "-V" || command == "--version") {
    print_version();
    return kExitOk;
  }
  // Each command parses its own arguments, its name standing first.
  const int sub_argc = argc - 1;
  char** sub_argv = argv + 1;
  if (command == "probe") return cmd_probe(sub_argc, sub_argv, console);
  if (command == "version") return cmd_version(sub_argc, sub_argv);
  if (command == "analyze") return cmd_analyze(sub_argc, sub_argv, console);
  if (command == "stabilize") return cmd_stabilize(sub_argc, sub_argv, console);
  if (command[0] == '-') return main_usage_error("unknown option '" + command + "'");
  return main_usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipes();
  Console console;
  int status = run_command(argc, argv, console);
  // A document that did not reach stdout (a full disk, a closed pipe) is a
  // failure, not a success.
  if (!console.close_stdout() && status == kExitOk) status = kExitFailed;
  return status;
}
