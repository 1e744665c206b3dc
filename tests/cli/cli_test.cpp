// The `morvane` command run as a user runs it: a child process, its exit
// status, what it prints on stdout and stderr, and the files it leaves.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/transforms_file.h"
#include "render/camera_path.h"
#include "render/framing.h"
#include "render/path_planner.h"
#include "support/assemble.h"
#include "support/clip_writer.h"
#include "support/media_read.h"
#include "support/pipe_reader.h"
#include "support/render_job.h"
#include "support/scene.h"
#include "support/shared_dir.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of this variable to the program. spawn_cli reads it to pass the
// test's own environment on to the command.
extern char** environ;

namespace {

const std::string kCli = std::string(MORVANE_BINARY_DIR) + "/tools/morvane";

// A started run and where its output goes. The pid stays -1 when the start failed, and wait_cli
// then reports status -1 without waiting.
struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
  bool capture_out = true;  // false when stdout goes elsewhere
};

// Where a run's output goes and what its environment gets on top. A descriptor for stdout takes
// precedence over a path, and either of them turns off the reading back of stdout.
struct SpawnOptions {
  // Every member has an initialiser, so designated initialisers may leave
  // any out.
  std::string stdout_path{};  // default: a file in the test's directory
  // Like stdout_path: when empty, a file in the test's directory that each run empties first.
  std::string stderr_path{};
  int stdout_fd = -1;              // instead of a path: this descriptor
  std::vector<std::string> env{};  // NAME=VALUE added to the environment
};

// Starts the command and returns at once, so a test can watch or signal it while it works. The
// caller has to wait for the child afterwards, through wait_cli or waitpid, or it stays behind as
// a zombie.
Child spawn_cli(const TempDir& dir, const std::vector<std::string>& args,
                const SpawnOptions& options = {}) {
  Child child;
  child.out_path = options.stdout_path.empty() ? dir.file("cli.stdout") : options.stdout_path;
  // Only the default file is read back later; a terminal, a device or a pipe given by the test is
  // left to the test.
  child.capture_out = options.stdout_path.empty() && options.stdout_fd < 0;
  child.err_path = options.stderr_path.empty() ? dir.file("cli.stderr") : options.stderr_path;
  // The pointers refer to the strings of kCli and args, which outlive the call to posix_spawn. The
  // casts are needed for its parameter type only; it does not change the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kCli.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The added variables come before the inherited ones, so a search from the front finds the
  // test's TMPDIR first even when the environment has one already.
  std::vector<std::string> env_texts(options.env);
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  // Pointers are taken only once env_texts is complete: adding to it could move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC is used for the test's own file only, so that no text of an earlier run remains in it.
  // Something the test named itself, such as a terminal, is just opened for writing.
  if (options.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, child.out_path.c_str(),
                                     O_WRONLY | O_CREAT | (child.capture_out ? O_TRUNC : 0), 0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.err_path.c_str(),
                                   O_WRONLY | O_CREAT | (options.stderr_path.empty() ? O_TRUNC : 0),
                                   0644);
  // posix_spawn returns an error number instead of setting errno, and it may leave the pid
  // undefined on failure, so the pid is set back to -1 here.
  if (posix_spawn(&child.pid, kCli.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// What a finished run left: its exit status and its two outputs as whole texts.
struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Waits first and reads the files afterwards, so the texts are complete. A child ended by a signal
// does not count as exited and keeps status -1, which sets a crash apart from an exit status that
// the command chose.
Result wait_cli(const Child& child) {
  Result r;
  int raw = 0;
  if (child.pid > 0 && waitpid(child.pid, &raw, 0) == child.pid && WIFEXITED(raw))
    r.status = WEXITSTATUS(raw);
  // Otherwise the text went elsewhere, and r.out stays empty.
  if (child.capture_out) r.out = read_file(child.out_path);
  r.err = read_file(child.err_path);
  return r;
}

// Runs the command to its end. Two runs with the same directory write to the same two output
// files, so runs that overlap need a directory of their own for each.
Result run_cli(const TempDir& dir, const std::vector<std::string>& args,
               const SpawnOptions& options = {}) {
  return wait_cli(spawn_cli(dir, args, options));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A newline at the end adds no empty last line, and a last line without one still counts. An empty
// text gives no lines, so callers check the size before they use back() or an index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The command's own lines on stderr, without those of FFmpeg's log
// ("FILE: [h264] ..."), which depend on FFmpeg.
std::vector<std::string> own_lines(const std::string& err) {
  // The mark of an FFmpeg line is ": [" anywhere in it, so a line of the command's own that held
  // these characters would be dropped too.
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(err))
    if (line.find(": [") == std::string::npos) lines.push_back(line);
  return lines;
}

// A parse error fails the test but does not stop it: callers that go on to index the document
// check first that it is an object.
rapidjson::Document parse_json(const std::string& text) {
  rapidjson::Document doc = strict_json(text);
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

// Decoded frame checksums, as ffmpeg's framemd5 gives them, without the
// header lines that name the file.
std::string frame_checksums(const std::string& path) {
  // The path stands between single quotes in a shell command and must not contain one itself.
  // Messages of ffmpeg are merged into the text, and only lines that start with # are left out.
  const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f framemd5 - 2>&1";
  std::string out;
  for (const std::string& line : lines_of(command_output(cmd)))
    if (line.rfind('#', 0) != 0) out += line + "\n";
  return out;
}

// The analysis files a run of the command left in its own TMPDIR, where
// the library puts its temporary files.
std::vector<std::string> leftover_temporaries(const std::string& tmpdir) {
  // Names that start with a dot are skipped, which covers "." and ".." as well. A directory that
  // cannot be opened gives an empty list.
  std::vector<std::string> found;
  if (DIR* d = opendir(tmpdir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') found.push_back(tmpdir + "/" + e->d_name);
    closedir(d);
  }
  return found;
}

// The base of the command's tests: a directory for clips and outputs and, inside it, a separate
// one that serves as TMPDIR. With private_tmp() the library's temporary files land there, where
// leftover_temporaries can prove that a run cleaned up.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so a missing program is
    // reported once instead of through a row of odd failures.
    ASSERT_EQ(access(kCli.c_str(), X_OK), 0) << kCli << " is not built";
    tmpdir_ = dir_.file("tmp");
    mkdir(tmpdir_.c_str(), 0700);
  }

  // Writes a clip into the test's directory and returns its path. A failure to make it is recorded
  // but does not end the test.
  std::string make_clip(const std::string& name, const MediaSpec& media) {
    const std::string path = dir_.file(name);
    std::string error;
    EXPECT_TRUE(make_test_media(path, media, &error)) << error;
    return path;
  }

  // The standard short clip. Tests rely on its numbers: 20 frames show up as "20/20 frames", 160 x
  // 120 enters the expected crops, and it has one stereo audio track.
  static MediaSpec shaky_clip() {
    return MediaSpec{.width = 160,
                     .height = 120,
                     .frames = 20,
                     .camera = shaky_camera(3, 0.004),
                     .audio_rate = 48000,
                     .audio_channels = 2};
  }

  // The job commands' temporary files go to the test's own directory.
  SpawnOptions private_tmp() const { return SpawnOptions{.env = {"TMPDIR=" + tmpdir_}}; }

  TempDir dir_;
  std::string tmpdir_;
};

// --- conventions ---------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the one line
};

// GoogleTest finds this overload by the argument's type and prints the case by its name instead of
// dumping its bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Wrong use of the command, found from the arguments alone: the files named here do not exist, and
// still the message is about the usage. Messages about the files themselves come with status 1 and
// are in kCheckCases.
const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "no command given"},
    {"UnknownCommand", {"render", "a.mp4"}, "unknown command 'render'"},
    {"UnknownMainOption", {"--fast"}, "unknown option '--fast'"},
    {"ProbeWithoutFile", {"probe"}, "takes one FILE"},
    {"ProbeTwoFiles", {"probe", "a.mp4", "b.mp4"}, "takes one FILE"},
    {"AnalyzeSettingsWithoutPath", {"analyze", "a.mp4", "--settings"}, "--settings needs a value"},
    {"AnalyzeUnknownOption", {"analyze", "a.mp4", "--fast"}, "unknown option '--fast'"},
    {"AnalyzeUnknownShortOption", {"analyze", "-x", "a.mp4"}, "unknown option '-x'"},
    {"StabilizeWithoutInput", {"stabilize"}, "needs an input file"},
    {"StabilizeThreePathsWithoutDir", {"stabilize", "a.mp4", "b.mp4", "c.mp4"}, "need -o DIR"},
    {"StrengthTooHigh", {"stabilize", "a.mp4", "--strength", "10.5"}, "--strength takes a number"},
    {"StrengthNotANumber", {"stabilize", "a.mp4", "--strength=5x"}, "--strength"},
    {"StrengthWithAnExponent", {"stabilize", "a.mp4", "-s", "1e1"}, "--strength"},
    {"StrengthNegative", {"stabilize", "a.mp4", "--strength=-0.2"}, "--strength"},
    {"StrengthMissing", {"stabilize", "a.mp4", "--strength"}, "--strength needs a value"},
    {"CropOtherThanMax", {"stabilize", "a.mp4", "--crop", "min"}, "--crop"},
    {"EmptyTransformsPath", {"stabilize", "a.mp4", "--transforms", ""}, "--transforms"},
    {"FlagWithAValue", {"stabilize", "a.mp4", "--no-sharpen=1"}, "--no-sharpen=1"},
    {"CrfTooHigh",
     {"stabilize", "a.mp4", "--crf", "52"},
     "--crf takes a whole number from 0 to 51"},
    {"CrfNegative", {"stabilize", "a.mp4", "--crf=-1"}, "--crf"},
    {"CrfFraction", {"stabilize", "a.mp4", "--crf", "20.5"}, "--crf"},
    {"PresetUnknown", {"stabilize", "a.mp4", "--preset", "quick"}, "--preset takes ultrafast"},
    {"BitrateZero", {"stabilize", "a.mp4", "--bitrate", "0"}, "--bitrate"},
    {"BitrateNegative", {"stabilize", "a.mp4", "--bitrate=-5k"}, "--bitrate"},
    {"BitrateOtherSuffix", {"stabilize", "a.mp4", "--bitrate", "5G"}, "--bitrate"},
    {"BitrateFractionOfABit", {"stabilize", "a.mp4", "--bitrate", "1.5"}, "--bitrate"},
    {"BitrateTooHigh", {"stabilize", "a.mp4", "--bitrate", "3000M"}, "--bitrate"},
    {"BitrateBelowWhatTheEncoderTakes", {"stabilize", "a.mp4", "--bitrate", "999"}, "--bitrate"},
    {"AudioUnknown", {"stabilize", "a.mp4", "--audio", "mp3"}, "--audio takes aac, copy or none"},
    {"JobsZero", {"stabilize", "a.mp4", "-o", "d", "-j", "0"}, "--jobs"},
    {"JobsNine",
     {"stabilize", "a.mp4", "-o", "d", "--jobs=9"},
     "--jobs takes a whole number from 1 to 8"},
    {"ProgressOtherThanJson", {"stabilize", "a.mp4", "--progress=bar"}, "--progress takes"},
    {"ReportOtherExtension", {"stabilize", "a.mp4", "--report", "r.txt"}, ".json, .csv or .svg"},
    {"ReportOfABatch",
     {"stabilize", "a.mp4", "b.mp4", "-o", "d", "--report", "r.svg"},
     "one input"},
    {"VersionWithArgument", {"version", "now"}, "takes no arguments"},
    {"ExtensionUnknown", {"stabilize", "a.mp4", "--extension", "flv"}, "--extension takes mp4"},
    {"ExtensionWithOut",
     {"stabilize", "a.mp4", "b.mkv", "--extension=mov"},
     "--extension is for the names the command makes"},
    {"OutputTwice", {"stabilize", "a.mp4", "-o", "x.mp4", "--output-dir", "d"}, "give one"},
    // What ffmpeg users type.
    {"FfmpegCrf",
     {"stabilize", "a.mp4", "-crf", "20"},
     "unknown option '-crf': did you mean --crf?"},
    {"FfmpegPreset", {"stabilize", "-preset", "slow", "a.mp4"}, "did you mean --preset?"},
    {"FfmpegStrength", {"stabilize", "a.mp4", "-strength", "5"}, "did you mean --strength?"},
    {"FfmpegBitrate", {"stabilize", "a.mp4", "-b:v", "2M"}, "'-b:v': did you mean --bitrate?"},
    {"FfmpegNoAudio", {"stabilize", "a.mp4", "-an"}, "did you mean --no-audio?"},
    {"FfmpegInput", {"stabilize", "-i", "a.mp4", "b.mp4"}, "name the input without -i"},
    {"FfmpegInputToAnalyze", {"analyze", "-i", "a.mp4"}, "name the input without -i"},
    {"FfmpegVideoCodec", {"stabilize", "a.mp4", "-c:v", "libx265"}, "--codec"},
    {"StdinAsInput", {"stabilize", "-"}, "input must be a seekable file: the video is read twice"},
    {"StdinInABatch", {"stabilize", "a.mp4", "-", "-o", "d/"}, "input must be a seekable file"},
    {"StdoutAsOutput", {"stabilize", "a.mp4", "-"}, "output must be a file"},
    {"StdoutAsTransforms", {"analyze", "a.mp4", "-o", "-"}, "-o needs a FILE"},
};

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

// Wrong usage has its own status, 2, apart from the 1 of a run that failed. The message is a
// single line that ends with a hint to the help, either of the whole command or of the subcommand
// in use.
TEST_P(CliUsage, IsOneLineWithAHintAndStatus2) {
  const Result r = run_cli(dir_, GetParam().args);
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> lines = lines_of(r.err);
  // Fatal, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("morvane: ", 0), 0u) << r.err;
  EXPECT_TRUE(contains(lines[0], GetParam().says)) << r.err;
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("\\(see 'morvane( [a-z]+)? --help'\\)$")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// The last argument makes the test names readable, for example
// Table/CliUsage.IsOneLineWithAHintAndStatus2/JobsZero.
INSTANTIATE_TEST_SUITE_P(Table, CliUsage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Help and version win over the other arguments: "stabilize a.mp4 -h" prints the help although
// a.mp4 does not exist. Both go to stdout with status 0 and leave stderr empty.
TEST_F(Cli, HelpAndVersionEverywhere) {
  const struct {
    std::vector<std::string> args;
    const char* starts;
  } cases[] = {
      {{"--help"}, "usage: morvane COMMAND"},
      {{"-h"}, "usage: morvane COMMAND"},
      {{"help"}, "usage: morvane COMMAND"},
      {{"help", "stabilize"}, "usage: morvane stabilize"},
      {{"stabilize", "--help"}, "usage: morvane stabilize"},
      {{"stabilize", "a.mp4", "-h"}, "usage: morvane stabilize"},
      {{"analyze", "--help"}, "usage: morvane analyze"},
      {{"probe", "-h"}, "usage: morvane probe"},
      {{"version", "--help"}, "usage: morvane version"},
      {{"--version"}, "morvane 1.0.0 (libavformat "},
      {{"-V"}, "morvane 1.0.0 (libavformat "},
      {{"version"}, "morvane 1.0.0 (libavformat "},
      {{"stabilize", "-V"}, "morvane 1.0.0 (libavformat "},
      {{"analyze", "a.mp4", "--version"}, "morvane 1.0.0 (libavformat "},
      {{"probe", "-V"}, "morvane 1.0.0 (libavformat "},
  };
  for (const auto& c : cases) {
    const Result r = run_cli(dir_, c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    // rfind with position 0 looks at the start of the text only, so this is a test for a prefix;
    // the same form is used throughout.
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Status 1 with the message about the missing file is the proof that the arguments were
// understood, since a usage error would have given status 2 and another text.
TEST_F(Cli, OptionsTakeTheUsualForms) {
  const std::string missing = dir_.file("missing.mp4");
  // --opt=value, options after the file and "--" before a name that looks
  // like an option all parse: each run gets as far as the missing file.
  const std::string dash_name = "-missing.mp4";
  const struct {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {{"stabilize", "--strength=4", "--crf=20", "--preset=slow", missing, "-q"}, missing},
      {{"stabilize", missing, "-s", "3", "--bitrate=2.5M", "--audio=copy", "-y"}, missing},
      {{"analyze", "-q", "--", dash_name}, dash_name},
      {{"probe", "--", dash_name}, dash_name},
  };
  for (const auto& c : cases) {
    const Result r = run_cli(dir_, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "morvane: " + c.file + ": open input: No such file or directory\n");
  }
}

TEST_F(Cli, HelpAndReadmeNameTheSameOptions) {
  // Takes long options only and stops at the first character that is no lower-case letter or
  // hyphen, so --strength=4 counts as --strength. Short forms such as -y are not compared.
  const std::regex option("--[a-z][a-z-]*");
  // Sets, because an option is usually named several times and only the fact that it is named
  // counts.
  std::set<std::string> in_help;
  for (const char* command : {"probe", "analyze", "stabilize", "version"}) {
    const Result r = run_cli(dir_, {command, "--help"});
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), option), end; it != end; ++it)
      in_help.insert(it->str());
  }
  const Result main_help = run_cli(dir_, {"--help"});
  for (std::sregex_iterator it(main_help.out.begin(), main_help.out.end(), option), end; it != end;
       ++it)
    in_help.insert(it->str());

  // The README's section on the command, up to the next section.
  const std::string readme = read_file(std::string(MORVANE_SOURCE_DIR) + "/README.md");
  // The newline before the marks ties the match to the start of a line, so a mention of the title
  // in running text does not count.
  const size_t start = readme.find("\n## The command line");
  ASSERT_NE(start, std::string::npos) << "README has no section \"The command line\"";
  // The search starts one character further on, or it would find the same heading again. When no
  // other section follows, stop is npos and substr takes the rest of the file.
  const size_t stop = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, stop - start);
  std::set<std::string> in_readme;
  for (std::sregex_iterator it(section.begin(), section.end(), option), end; it != end; ++it)
    in_readme.insert(it->str());
  // Equality works both ways: an option missing from the README fails as well as one that the help
  // does not know.
  EXPECT_EQ(in_help, in_readme);
}

TEST_F(Cli, ADocumentThatCannotBeWrittenIsAFailure) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // A full disk, and a reader that went away (no SIGPIPE death: status 1).
  int pipe_ends[2];
  // With the read end closed, a write to the pipe fails with EPIPE. The device /dev/full, used in
  // the other case, answers each write with "No space left on device".
  ASSERT_EQ(pipe(pipe_ends), 0);
  close(pipe_ends[0]);
  const struct {
    SpawnOptions where;
    const char* says;
  } cases[] = {
      {SpawnOptions{.stdout_path = "/dev/full"}, "morvane: stdout: cannot write: No space left"},
      {SpawnOptions{.stdout_fd = pipe_ends[1]}, "morvane: stdout: cannot write: Broken pipe"},
  };
  for (const auto& c : cases) {
    // Three commands that print a document, with and without a job behind it. With --progress=json
    // the analysis writes to stdout while it still works, so the failure can come before its
    // result.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"version"}, std::vector<std::string>{"probe", clip},
          std::vector<std::string>{"analyze", "--progress=json", clip}}) {
      const Result r = run_cli(dir_, args, c.where);
      EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
      EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
  }
  // The write end stays open until all runs are over, because each of them gets a copy of it as
  // its stdout.
  close(pipe_ends[1]);
}

// Success prints the document on stdout; a failure prints one line with the file's name on stderr
// and nothing on stdout, so a reader of stdout gets no half answer.
TEST_F(Cli, ProbePrintsTheDocumentOrNamesTheFile) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const Result r = run_cli(dir_, {"probe", clip});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"ok\":\"true\"", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\"width\":160,\"height\":120")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"has_audio\":true")) << r.out;

  const std::string missing = dir_.file("missing.mp4");
  const Result failed = run_cli(dir_, {"probe", missing});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "morvane: " + missing + ": open input: No such file or directory\n");
  EXPECT_EQ(failed.out, "");
}

TEST_F(Cli, AnalyzeKeepsItsFilesAndSaysWhere) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // The space and the quotes test two ways of writing the same name: escaped inside the JSON
  // document, and as it is in the line on stderr.
  const std::string settings = dir_.file("clip settings \"1\".json");
  const Result r = run_cli(dir_, {"analyze", clip, "--settings", settings}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document doc = parse_json(r.out);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["ok"].GetString(), "true");
  EXPECT_EQ(doc["frames"].GetInt(), 20);
  EXPECT_EQ(doc["settings_path"].GetString(), settings);
  // No -o was given, so the library chose this path itself; the document is the way to learn it.
  const std::string transforms = doc["transforms_path"].GetString();
  EXPECT_TRUE(file_exists(settings));
  EXPECT_TRUE(file_exists(transforms)) << transforms;
  const std::vector<std::string> lines = own_lines(r.err);
  // Whole lines are compared, so nothing may stand before or after the path.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "transforms: " + transforms), lines.end())
      << r.err;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "settings: " + settings), lines.end()) << r.err;
  // No bar redrawing when stderr is not a terminal; the pass ends at 100 %.
  EXPECT_FALSE(contains(r.err, "\r")) << r.err;
  EXPECT_TRUE(contains(r.err, "detect: 100% (20/20 frames, ")) << r.err;
  unlink(transforms.c_str());

  // The settings file now exists: it is not replaced without -y.
  const Result again = run_cli(dir_, {"analyze", clip, "--settings", settings}, private_tmp());
  // The complete text of stderr is compared below. It has no progress line, so the check came
  // before any analysis.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "morvane: " + settings + ": already exists\n(-y replaces it)\n");
}

// With -o the transforms file ends up at the given path, and the document names this copy. The
// temporary original must be gone, which the empty TMPDIR shows.
TEST_F(Cli, AnalyzeCopiesTheTransformsWhereTold) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string copy = dir_.file("clip.trf");
  const Result r = run_cli(dir_, {"analyze", clip, "-o", copy}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document doc = parse_json(r.out);
  EXPECT_EQ(doc["transforms_path"].GetString(), copy);
  // Without --settings no settings file is kept, and the document says so with an empty path.
  EXPECT_STREQ(doc["settings_path"].GetString(), "");
  const std::string copied = read_file(copy);
  EXPECT_EQ(copied.rfind("VID.STAB 1\n", 0), 0u);
  // One line for each of the 20 frames and three lines besides them.
  EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 3 + 20);
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});

  // The copy serves a later render as any transforms file does.
  const Result used = run_cli(dir_, {"stabilize", clip, "--transforms", copy, "-q"}, private_tmp());
  EXPECT_EQ(used.status, 0) << used.err;
}

TEST_F(Cli, StabilizeAnalysesFirstAndCleansUpAfter) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // Quotes and backslashes travel through the options document escaped.
  const std::string output = dir_.file("out \"a\\b\".mp4");
  const Result r =
      run_cli(dir_, {"stabilize", clip, output, "--strength", "4", "--no-sharpen"}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"ok\":\"true\",\"output\":", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\"frames\":20")) << r.out;
  const std::vector<std::string> lines = own_lines(r.err);
  // Needed before the lines are counted from the end, up to the third from last.
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines.back(), "output: " + output);
  EXPECT_EQ(lines[lines.size() - 2].rfind("crop: ", 0), 0u) << r.err;
  // The analysis's findings before: its shakiness, then the pairs it could
  // not measure where there are any.
  size_t shakiness = lines.size() - 3;
  // The line about unmeasured pairs appears only when there are some. When it does, the shakiness
  // stands one line higher.
  if (lines[shakiness].rfind("the motion could not be measured in ", 0) == 0) --shakiness;
  EXPECT_EQ(lines[shakiness].rfind("shakiness before: ", 0), 0u) << r.err;
  // Each pass reports its speed and the time left, and ends at 100 %.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("detect: 100% \\(20/20 frames, [0-9.-]+ fps, 0:00 left\\)")))
      << r.err;
  EXPECT_TRUE(contains(r.err, "transform: 100% (20/20 frames, ")) << r.err;
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(read_media_info(output, &info, &error)) << error;
  EXPECT_EQ(info.video_frames, 20);
  // The sound of the clip is carried into the output along with the picture.
  EXPECT_EQ(info.audio_streams, 1);
  // The analysis it ran served this render only.
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});
}

// The analysis's files in a temporary directory whose name is no UTF-8:
// the render finds them by the names the analysis reported.
TEST_F(Cli, ATemporaryDirectoryOfAnyBytesServesTheRender) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string odd_tmp = dir_.file("tmp-\xff\xfe");
  ASSERT_EQ(mkdir(odd_tmp.c_str(), 0700), 0);
  const std::string output = dir_.file("out.mp4");
  const Result r =
      run_cli(dir_, {"stabilize", "-q", clip, output}, SpawnOptions{.env = {"TMPDIR=" + odd_tmp}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"frames\":20")) << r.out;
  // An empty directory shows that the clean-up, too, used the right names.
  EXPECT_EQ(leftover_temporaries(odd_tmp), std::vector<std::string>{});
}

// Waits until a run of the command reports its render's first progress;
// false when it ended before (it is then reaped) or took two minutes.
bool wait_for_render(const Child& child) {
  // A steady clock, so that a change of the system's time cannot stretch or shorten the two
  // minutes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The progress is read from the run's stderr file, so this works only for a run without -q and
    // with stderr in its default place.
    if (contains(read_file(child.err_path), "transform: ")) return true;
    // The result is 0 while the child still runs. Anything else means that it has just been reaped
    // here or cannot be waited for, so the caller must not expect a status from it any more.
    if (waitpid(child.pid, nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Every name in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  // Unlike leftover_temporaries this keeps names that start with a dot, because the partial files
  // of a render start with one. Sorting makes the result comparable with a fixed list, as readdir
  // gives no order.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Without -y, an output that another run finished while this one worked is
// kept: the second to finish fails with "already exists" and its partial
// file goes.
TEST_F(Cli, TwoRunsIntoOneNewNameLeaveTheFirstOutput) {
  // 120 frames of 320 x 240 against 20 of 160 x 120: the run that starts first is meant to finish
  // last, so the output appears while it is still at work.
  const std::string slow = make_clip(
      "slow.mp4",
      MediaSpec{.width = 320, .height = 240, .frames = 120, .camera = shaky_camera(3, 0)});
  const std::string quick = make_clip("quick.mp4", shaky_clip());
  // A directory with nothing but the outputs, so that the last check can name its whole content.
  TempDir outputs;
  const std::string out = outputs.file("out.mp4");
  const Child first = spawn_cli(dir_, {"stabilize", "-q", slow, out}, private_tmp());
  TempDir other;  // the second run's own output files
  const Result second = run_cli(other, {"stabilize", "-q", quick, out}, private_tmp());
  // The first run is waited for before any fatal check, so a failure of the second leaves no child
  // behind.
  const Result late = wait_cli(first);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(late.status, 1) << late.err;
  // The message names the input and then the output. The run had found the name free at its start,
  // so this is noticed only when the finished file is to take its place.
  EXPECT_TRUE(contains(late.err, "morvane: " + slow + ": output file " + out + " already exists"))
      << late.err;
  MediaInfo info;
  ASSERT_TRUE(read_media_info(out, &info));
  EXPECT_EQ(info.video_frames, 20);  // the quick run's
  // Hidden names are listed as well, so the late run's partial file is proved to be gone.
  EXPECT_EQ(names_in(outputs.path()), std::vector<std::string>{"out.mp4"});
}

// A pipe or a device at the path of a file the command writes itself (a
// report, a transforms copy) is written in place, as outputs are.
TEST_F(Cli, ReportsAndTransformsCopiesGoIntoAPipeInPlace) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // The "@" in the arguments stands for the pipe, whose path is known only inside the loop. The
  // report case has no -y: a pipe that is already there does not count as an existing report.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* starts;  // what the pipe's reader gets first
  } cases[] = {
      {"report", {"stabilize", "-q", clip, dir_.file("out.mp4"), "--report", "@"}, "{"},
      {"copy", {"analyze", "-q", clip, "-o", "@", "-y"}, "VID.STAB 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension is needed for the report, which takes its format from .json, .csv or .svg.
    const std::string fifo = dir_.file(std::string(c.name) + ".json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader must be there before the command runs, because opening a pipe for writing waits
    // until somebody reads from it.
    PipeReader reader(fifo);
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "@") a = fifo;
    const Result r = run_cli(dir_, args, private_tmp());
    // Called after the run has ended, when the writer has closed its end and the text is complete.
    const std::string received = reader.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received.rfind(c.starts, 0), 0u) << received.substr(0, 80);
    struct stat st {};
    // lstat looks at the name itself. It must still be a pipe and not a regular file that was
    // moved into its place.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(dir_.file("out.mp4").c_str());
  }
}

// A run killed with -9 leaves its partial file; the next run into the same
// output removes it, while a partial file that a living writer holds stays.
TEST_F(Cli, TheNextRunRemovesAKilledRunsPartialFile) {
  // 150 frames give the test time to strike while the render is still at work.
  const std::string clip = make_clip(
      "long.mp4",
      MediaSpec{.width = 320, .height = 240, .frames = 150, .camera = shaky_camera(3, 0)});
  const std::string transforms = dir_.file("path.trf");
  // With a transforms file there is no analysis, so the run goes straight to the render. Two
  // frames are the least that such a file may have.
  write_file(transforms, "VID.STAB 1\nF 1 0.0 0.0 0.0\nF 2 1.0 -1.0 0.001\n");
  TempDir outputs;
  const std::string out = outputs.file("out.mkv");
  const Child child =
      spawn_cli(dir_, {"stabilize", clip, out, "--transforms", transforms}, private_tmp());
  ASSERT_GT(child.pid, 0);
  // The partial file has to exist before the kill. Progress of the render tells that the run has
  // come that far.
  ASSERT_TRUE(wait_for_render(child)) << read_file(child.err_path);
  // SIGKILL cannot be caught, so the command has no chance to remove anything.
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  const std::vector<std::string> left = names_in(outputs.path());
  ASSERT_EQ(left.size(), 1u);
  // The name of a partial file: a dot, the output's name, .mrn-, six letters or digits and .part.
  EXPECT_TRUE(std::regex_match(left[0], std::regex("\\.out\\.mkv\\.mrn-[A-Za-z0-9]{6}\\.part")))
      << left[0];
  // One that a living writer holds locked, as a running job does.
  const std::string held = outputs.file(".out.mkv.mrn-LIVING.part");
  write_file(held, "data");
  // O_CLOEXEC keeps the descriptor out of the command that is started next, so the lock is held by
  // the test's process alone.
  const int lock_fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);

  const Result r =
      run_cli(dir_, {"stabilize", "-q", clip, out, "--transforms", transforms}, private_tmp());
  // Closing the descriptor releases the lock, which is no longer needed once the run is over.
  close(lock_fd);
  ASSERT_EQ(r.status, 0) << r.err;
  // Of the two partial files the one left by the killed run is gone and the locked one is still
  // there, beside the new output.
  EXPECT_EQ(names_in(outputs.path()),
            (std::vector<std::string>{".out.mkv.mrn-LIVING.part", "out.mkv"}));
}

// Links at the paths of the files the command writes are followed as the
// library follows them: not another user's in a shared directory.
TEST_F(Cli, AnotherUsersLinkInASharedDirectoryIsRefusedUpFront) {
  // Without root the links could not be given to another user, and the case under test would not
  // arise.
  if (!can_plant_links()) GTEST_SKIP() << "giving a link another owner needs root";
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string secret = dir_.file("secret");
  // A known content, compared again at the end: had the command written through a link, it would
  // have changed.
  write_file(secret, "root only");
  SharedDir shared;
  ASSERT_TRUE(plant_link(secret, shared.file("out.mp4"), kOtherUser));
  ASSERT_TRUE(plant_link(secret, shared.file("r.json"), kOtherUser));
  ASSERT_TRUE(plant_link(secret, shared.file("s.json"), kOtherUser));
  // The three kinds of files that are written to a path given by the user: an output, a report and
  // a settings file. All runs have -y, which permits replacing a file but does not lift this
  // refusal.
  const struct {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {{"stabilize", clip, shared.file("out.mp4"), "-y"}, shared.file("out.mp4")},
      {{"stabilize", clip, dir_.file("o.mp4"), "--report", shared.file("r.json"), "-y"},
       shared.file("r.json")},
      {{"analyze", clip, "--settings", shared.file("s.json"), "-y"}, shared.file("s.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run_cli(dir_, c.args, private_tmp());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        contains(r.err, "morvane: " + c.file + ": a link of another user in a shared directory"))
        << r.err;
  }
  EXPECT_EQ(read_file(secret), "root only");
}

// Goes through the three answers to an output that exists: refuse, skip and replace. Of several
// such options the last one counts, so "-y -n" refuses and "-y --skip-existing" skips.
TEST_F(Cli, ExistingOutputsNeedOverwrite) {
  const std::string clip = make_clip("clip.mov", shaky_clip());
  // Without an OUT the output goes beside the input, its extension replaced.
  const std::string beside = dir_.file("clip-stabilized.mp4");
  write_file(beside, "an earlier result");
  // Without any option, with -n, and with -y followed by -n the result is the same refusal, and
  // the old file keeps its content.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stabilize", clip},
        std::vector<std::string>{"stabilize", "-n", clip},
        std::vector<std::string>{"stabilize", clip, "-y", "-n"}}) {
    const Result r = run_cli(dir_, args, private_tmp());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane: " + beside +
                         ": already exists\n(-y replaces existing outputs, --skip-existing leaves "
                         "them and skips their work)\n");
    EXPECT_EQ(read_file(beside), "an earlier result");
  }
  // Left alone on request, which is no failure.
  const Result skipped = run_cli(dir_, {"stabilize", "-y", clip, "--skip-existing"}, private_tmp());
  // Skipping is a success with a document of its own: it has "skipped":true and none of the
  // numbers of a render.
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.err, beside + ": exists, skipped\n");
  EXPECT_EQ(skipped.out, "{\"ok\":\"true\",\"output\":\"" + beside + "\",\"skipped\":true}\n");
  EXPECT_EQ(read_file(beside), "an earlier result");
  const Result r = run_cli(dir_, {"stabilize", "-y", clip, "-q"}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"output\":\"" + beside + "\"")) << r.out;
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(read_media_info(beside, &info, &error)) << error;
  // The frame count proves that the file is now a video and no longer the text written above.
  EXPECT_EQ(info.video_frames, 20);
}

// The option -q silences the progress and the summary; the result document on stdout stays.
TEST_F(Cli, QuietLeavesOnlyTheDocument) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const Result r = run_cli(dir_, {"stabilize", "-q", clip, dir_.file("out.mkv")}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"ok\":\"true\"", 0), 0u) << r.out;
  EXPECT_EQ(own_lines(r.err), std::vector<std::string>{}) << r.err;
}

TEST_F(Cli, JsonProgressIsTheLibrarysDocumentsOnePerLine) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const Result r =
      run_cli(dir_, {"stabilize", "--progress=json", clip, dir_.file("out.mp4")}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // At least one document from each of the two passes and the result.
  ASSERT_GE(lines.size(), 3u) << r.out;
  std::set<std::string> passes;
  int last_state = 0;
  // The loop leaves out the last line, which is the result and has other members.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    rapidjson::Document doc = parse_json(lines[i]);
    // Fatal, because the members are read below and RapidJSON asserts on a missing one.
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("state") && doc.HasMember("pass")) << lines[i];
    for (const char* key : {"percent", "frames_done", "frames_total"})
      EXPECT_TRUE(doc[key].IsInt()) << lines[i];
    passes.insert(doc["pass"].GetString());
    last_state = doc["state"].GetInt();
  }
  // Both passes must appear and no other name may.
  EXPECT_EQ(passes, (std::set<std::string>{"detect", "transform"}));
  EXPECT_EQ(last_state, 3);  // the ended job's own last document
  // The result comes last, whole.
  rapidjson::Document result = parse_json(lines.back());
  EXPECT_STREQ(result["ok"].GetString(), "true");
  // No progress lines on stderr then.
  for (const std::string& line : own_lines(r.err))
    EXPECT_FALSE(line.rfind("detect", 0) == 0 || line.rfind("transform", 0) == 0) << line;
}

// The library estimates the number of frames from the duration; the command knows the real number
// once the analysis is done. The JSON progress passes the library's estimate on as it is, while
// the lines on stderr count against the 30 frames that were found.
TEST_F(Cli, TheRenderCountsTheFramesTheAnalysisFound) {
  // Sound twice as long as the picture: the container's duration makes the
  // library's estimate of the frames twice too large.
  MediaSpec media = shaky_clip();
  media.frames = 30;
  media.audio_seconds = 2.0;
  const std::string clip = make_clip("clip.mp4", media);
  const Result json =
      run_cli(dir_, {"stabilize", "--progress=json", clip, dir_.file("a.mp4")}, private_tmp());
  ASSERT_EQ(json.status, 0) << json.err;
  std::smatch estimate;
  ASSERT_TRUE(std::regex_search(
      json.out, estimate,
      std::regex("\"pass\":\"transform\",\"frames_done\":\\d+,\"frames_total\":(\\d+)")))
      << json.out;
  // Makes sure that the estimate really is too large in this clip. If it were right, the second
  // half of the test would prove nothing.
  ASSERT_GT(std::stoi(estimate[1]), 50) << json.out;
  const Result r = run_cli(dir_, {"stabilize", clip, dir_.file("b.mp4")}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  int seen = 0;
  for (const std::string& line : own_lines(r.err)) {
    if (line.rfind("transform: ", 0) != 0) continue;
    ++seen;
    // Before the render has begun there is no total yet, and the line shows 0/0.
    EXPECT_TRUE(std::regex_search(line, std::regex("\\(\\d+/30 frames")) ||
                contains(line, "(0/0 frames"))
        << line;
  }
  // At least two such lines, so that the check does not rest on a single one, or on none.
  EXPECT_GE(seen, 2) << r.err;
}

// One kind of terminal and the widest line allowed on it. The limit is one less than the number of
// columns: 120 columns allow 119 characters.
struct TerminalCase {
  const char* name;
  unsigned short columns;   // the terminal's size; 0: none set
  const char* columns_env;  // $COLUMNS, or null
  size_t widest;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class CliTerminal : public Cli, public ::testing::WithParamInterface<TerminalCase> {};

// The region's lines between the cursor moves, without the escapes.
std::vector<std::string> drawn_lines(const std::string& screen) {
  // Removes sequences made of ESC, a bracket, digits and one letter, which is the form of the
  // cursor moves used here. The text is then split at carriage returns as well as newlines, so
  // each drawing of the line is seen, also those that were drawn over.
  const std::string plain = std::regex_replace(screen, std::regex("\033\\[[0-9]*[A-Za-z]"), "");
  std::vector<std::string> lines;
  std::string line;
  for (const char c : plain) {
    if (c == '\r' || c == '\n') {
      // A return right after a newline leaves an empty piece between them, which is no line.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A pseudo-terminal of `columns` (0: no size set) for the command's
// stderr, and its stdout too with `stdout_too`; everything the command
// wrote to it, and its exit status.
struct TerminalRun {
  std::string screen;
  int status = -1;
  std::string out;  // stdout, when it was not the terminal
};

// Gives the command a real terminal to draw on and collects what arrives at the other side. When
// the terminal cannot be made, the returned status is -1 and the screen is empty.
TerminalRun run_on_terminal(const TempDir& dir, const std::vector<std::string>& args,
                            SpawnOptions options, unsigned short columns, bool stdout_too = false) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  // The size belongs to the pair, so it is set here before the command starts and asks for it.
  // With 0 columns it stays unset, and the command has to find a width elsewhere.
  if (columns) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    ioctl(master, TIOCSWINSZ, &size);
  }
  // ptsname returns a buffer of its own that a later call may overwrite; the assignment to a
  // string copies it. A given path also means that the file is not truncated.
  options.stderr_path = ptsname(master);
  if (stdout_too) options.stdout_path = ptsname(master);
  const Child child = spawn_cli(dir, args, options);
  int raw = 0;
  // The screen is read while the command runs, because a terminal holds little and a full one
  // would block the writer. The state is taken before the reading, so after the child's end there
  // is one more round, which collects the rest without waiting.
  for (bool running = child.pid > 0; running;) {
    running = waitpid(child.pid, &raw, WNOHANG) == 0;
    struct pollfd ready = {master, POLLIN, 0};
    // With the other side closed, poll may report a hang-up without any data. The test for POLLIN
    // ends the inner loop then.
    while (poll(&ready, 1, running ? 20 : 0) > 0 && (ready.revents & POLLIN)) {
      char buffer[512];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      run.screen.append(buffer, static_cast<size_t>(n));
    }
  }
  close(master);
  if (child.pid > 0 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  // The default file in the test's directory, complete since the child has ended.
  if (!stdout_too) run.out = read_file(child.out_path);
  return run;
}

// What a terminal shows once it has shown these bytes: the carriage return,
// the line feed (a pty sends both for a new line), the cursor going up and
// the erasing to the end of the screen. A long line stays one row: the
// command moves the cursor over its own progress lines only, which never
// wrap, so rows are the lines as written.
std::vector<std::string> final_screen(const std::string& bytes) {
  // The picture is kept as rows of text and a cursor. For the bytes "one", return, ESC[J, "two"
  // the row first holds "one", is cut to nothing at column 0 and ends as "two".
  std::vector<std::string> rows(1);
  size_t row = 0, column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // A sequence is read as ESC, a bracket, an optional number and one final letter. Letters other
    // than A and J are passed over without an effect.
    if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t end = i + 2;
      int n = 0;
      while (end < bytes.size() && isdigit(static_cast<unsigned char>(bytes[end])))
        n = n * 10 + (bytes[end++] - '0');
      if (end >= bytes.size()) break;
      // Up by n rows, or by one when no number is given, and not beyond the first row.
      if (bytes[end] == 'A') row -= std::min<size_t>(row, n ? n : 1);
      // Erases from the cursor to the end: the current row is cut at the column, and all rows
      // below it go.
      if (bytes[end] == 'J') {
        rows[row].resize(std::min(rows[row].size(), column));
        rows.resize(row + 1);
      }
      i = end;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // A line feed moves down and keeps the column; the return sent along with it brings the
      // cursor to the start. A new row is added only at the bottom.
      if (++row == rows.size()) rows.emplace_back();
    } else {
      std::string& line = rows[row];
      // Writing replaces what stands at the cursor. If the cursor is past the row's end, the gap
      // is filled with spaces.
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Checks the same bytes in two ways: as the row of drawings, each of which must fit the width, and
// as the final screen, on which a single progress line may be left.
TEST_P(CliTerminal, ProgressIsALineRedrawnWithinTheWidth) {
  // More and larger frames than in the standard clip, so that the job has time for some redraws.
  const std::string clip = make_clip(
      "clip.mp4",
      MediaSpec{.width = 320, .height = 240, .frames = 90, .camera = shaky_camera(3, 0.004)});
  SpawnOptions options = private_tmp();
  if (GetParam().columns_env)
    options.env.push_back(std::string("COLUMNS=") + GetParam().columns_env);
  const TerminalRun run = run_on_terminal(dir_, {"analyze", clip}, options, GetParam().columns);
  const std::string& screen = run.screen;
  EXPECT_EQ(run.status, 0) << screen;
  // Redrawn in place: each drawing after the first goes back to the line's
  // start and erases it, so no drawing before the last ends a line. How many
  // there are depends on the machine: a job shorter than the refresh period
  // shows its last only (the console's own test has the bytes of a redraw).
  EXPECT_EQ(screen.rfind("detect    [", 0), 0u) << screen;
  const std::string redraw = "\r\033[J";
  // Looks at the stretch between two redraws: the next return or newline must be the one that
  // begins the redraw itself. A drawing that ended its line would show an earlier one.
  for (size_t at = 0, next; (next = screen.find(redraw, at)) != std::string::npos;
       at = next + redraw.size())
    EXPECT_EQ(screen.find_first_of("\r\n", at), next) << screen;
  const std::vector<std::string> rows = final_screen(screen);
  // However many drawings there were, only one row may still begin with the pass's name.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return row.rfind("detect ", 0) == 0; }),
            1)
      << screen;
  const std::vector<std::string> lines = drawn_lines(screen);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // The lines that name files are as long as their paths and not bound to the width.
    if (line.rfind("transforms: ", 0) == 0 || line.rfind("settings: ", 0) == 0) continue;
    EXPECT_LE(line.size(), GetParam().widest) << line;
    EXPECT_EQ(line.rfind("detect ", 0), 0u) << line;
  }
  // The last drawing of the pass: all frames, 100 %.
  const std::string last = [&] {
    // From the end backwards, because the lines that name the files follow the last drawing.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind("detect ", 0) == 0) return *it;
    return std::string();
  }();
  EXPECT_TRUE(contains(last, "100%")) << last;
  EXPECT_TRUE(contains(last, "90/90 frames")) << last;
  // The document still goes to stdout, not to the terminal.
  EXPECT_EQ(run.out.rfind("{\"ok\":\"true\"", 0), 0u);
  EXPECT_FALSE(contains(screen, "\"ok\"")) << screen;
}

// The third case has a terminal without a size, so $COLUMNS decides: 50 allows 49 characters.
const TerminalCase kTerminalCases[] = {
    {"WideTerminal", 120, nullptr, 119},
    {"NarrowTerminal", 44, nullptr, 43},
    {"SizeFromColumns", 0, "50", 49},
};

INSTANTIATE_TEST_SUITE_P(Table, CliTerminal, ::testing::ValuesIn(kTerminalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A video cut short: its demuxer says so, at the error level, in every job
// that reads it to the end.
std::string cut_short(const std::string& path) {
  // Keeps the first 60 per cent of the bytes under a new name: first.mkv becomes first-cut.mkv.
  // The start of the file is whole, so it opens and only its end is missing.
  const std::string bytes = read_file(path);
  const std::string cut = path.substr(0, path.rfind('.')) + "-cut.mkv";
  write_file(cut, bytes.substr(0, bytes.size() * 6 / 10));
  return cut;
}

// The lines FFmpeg's log gave on a screen: "FILE: [context] message".
std::vector<std::pair<std::string, std::string>> ffmpeg_lines(
    const std::vector<std::string>& rows) {
  // The pairs hold the file's name and the message. The second form that the expression accepts is
  // the note in parentheses that stands for repeated messages and has no context in brackets.
  std::vector<std::pair<std::string, std::string>> found;
  const std::regex line("^(.*): (\\[[a-z0-9_,]+\\] .*|\\(the message above came .*\\))$");
  for (const std::string& row : rows) {
    std::smatch m;
    if (std::regex_match(row, m, line)) found.emplace_back(m[1], m[2]);
  }
  return found;
}

// Two jobs run at the same time and both inputs with an early end draw messages from FFmpeg. The
// messages must stand above the progress lines and be tied to the right file, although they come
// from one log.
TEST_F(Cli, FfmpegsMessagesNameTheirFileAboveTheProgress) {
  const MediaSpec media{.width = 160,
                        .height = 120,
                        .frames = 60,
                        .video_codec = "ffv1",
                        .camera = shaky_camera(3, 0.004),
                        .audio_rate = 48000,
                        .audio_channels = 2};
  // Two files that end too early around a good one, which must draw no message.
  const std::string first = cut_short(make_clip("first.mkv", media));
  const std::string good = make_clip("good.mkv", media);
  const std::string second = cut_short(make_clip("second.mkv", media));
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
  constexpr size_t kColumns = 100;
  const TerminalRun run = run_on_terminal(
      dir_, {"stabilize", "-j", "2", "-o", out, first, good, second}, private_tmp(), kColumns);
  // A video that ends early is still stabilized as far as it goes, so the run counts as a success.
  ASSERT_EQ(run.status, 0) << run.screen;
  const std::vector<std::string> rows = final_screen(run.screen);
  std::string shown;
  for (const std::string& row : rows) shown += row + "\n";
  // No progress line is left behind, and every message of FFmpeg names the
  // file it is about.
  for (const std::string& row : rows)
    EXPECT_FALSE(contains(row, "] ") && contains(row, "%  ")) << shown;
  // Counts the messages for each file. Reading an entry below also creates it, so a size of 2
  // means that no file besides the two cut ones was named.
  std::map<std::string, int> lines_of_file;
  for (const auto& [file, text] : ffmpeg_lines(rows)) ++lines_of_file[file];
  EXPECT_GT(lines_of_file[first], 0) << shown;
  EXPECT_GT(lines_of_file[second], 0) << shown;
  EXPECT_EQ(lines_of_file.size(), 2u) << shown;
  EXPECT_TRUE(contains(shown, first + ": [matroska,webm] File ended prematurely\n")) << shown;
  EXPECT_EQ(rows.back(), "3 done, 0 failed") << shown;

  // Nothing at all with -q, nothing of FFmpeg's at --loglevel quiet.
  const std::vector<std::string> quiet_runs[] = {
      {"stabilize", "-y", "-q", "-j", "2", "-o", out, first, second},
      {"stabilize", "-y", "--loglevel=quiet", "-o", out, first, second}};
  // Both runs have -y, since the outputs of the first run are there already.
  for (const std::vector<std::string>& args : quiet_runs) {
    const TerminalRun quiet = run_on_terminal(dir_, args, private_tmp(), kColumns);
    EXPECT_EQ(quiet.status, 0) << quiet.screen;
    const std::vector<std::string> quiet_rows = final_screen(quiet.screen);
    EXPECT_EQ(ffmpeg_lines(quiet_rows).size(), 0u) << quiet.screen;
    // Only -q keeps the screen empty. With --loglevel=quiet FFmpeg is silent while the command's
    // own lines still appear.
    if (args[2] == "-q") {
      EXPECT_EQ(quiet.screen, "");
    }
  }
}

// When stdout is the same terminal, the order on the screen matters: the lines for a person first,
// the document after them.
TEST_F(Cli, OnATerminalTheDocumentFollowsTheLinesForAPerson) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stabilize", clip, dir_.file("out.mp4")},
        std::vector<std::string>{"analyze", clip}}) {
    const TerminalRun run = run_on_terminal(dir_, args, private_tmp(), 100, true);
    ASSERT_EQ(run.status, 0) << run.screen;
    const std::vector<std::string> rows = final_screen(run.screen);
    // Gives the index of the first row that starts with the text, or -1, which lets a missing row
    // be told from row 0.
    const auto first = [&](const char* start) {
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].rfind(start, 0) == 0) return static_cast<long>(i);
      return -1L;
    };
    const long document = first("{\"ok\":\"true\"");
    ASSERT_GE(document, 0) << run.screen;
    // Everything for a person comes before it: the progress and the summary.
    for (size_t i = static_cast<size_t>(document) + 1; i < rows.size(); ++i)
      for (const char* human :
           {"detect", "transform", "shakiness", "crop: ", "output: ", "transforms: ", "settings: "})
        EXPECT_NE(rows[i].rfind(human, 0), 0u) << run.screen;
    // Makes sure that the lines for a person were there at all; the loop above would pass without
    // them.
    EXPECT_GE(first(args[0] == "analyze" ? "settings: " : "output: "), 0) << run.screen;
  }
}

TEST_F(Cli, FfmpegsMessagesFollowTheLevelAsked) {
  // A text that FFmpeg takes for an X bitmap, and then complains about.
  const std::string text = dir_.file("notes.h");
  // The #define lines make FFmpeg take the file for a picture, and the C code after them is data
  // that it cannot read.
  write_file(text,
             "#define x_width 16\n#define x_height 16\nstatic char x_bits[] = {\n0x00,\n};\n"
             "int main() { return 0; }\n");
  const struct {
    std::vector<std::string> args;
    bool ffmpeg_line;
  } cases[] = {
      {{"probe", text}, true},
      {{"probe", "--loglevel", "quiet", text}, false},
      {{"stabilize", text}, true},
      {{"stabilize", "-q", text}, false},
      {{"analyze", "--loglevel=quiet", text}, false},
  };
  // The exit status is not looked at here, only whether FFmpeg's line is on stderr. It disappears
  // with -q as well as with --loglevel quiet.
  for (const auto& c : cases) {
    const Result r = run_cli(dir_, c.args, private_tmp());
    EXPECT_EQ(contains(r.err, text + ": [xbm] Unexpected data at "), c.ffmpeg_line)
        << c.args[0] << " " << c.args[1] << ":\n"
        << r.err;
    // FFmpeg's own log format has an address behind the name of the context. It would differ from
    // run to run and must not be shown.
    EXPECT_FALSE(contains(r.err, "@ 0x")) << r.err;
  }
}

// --- checks before the work -----------------------------------------------------

struct CheckCase {
  const char* name;
  // Builds the arguments in the test's directory; "@" stands for it.
  std::vector<std::string> args;
  // This name must stand right after "morvane: " in the message, so it is always the file at fault
  // and not just any file of the command line.
  const char* file;  // the file the message names, "@" for the directory
  const char* says;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Errors that need a look at the files and so come with status 1. Many cases have -y or a
// different spelling of the same path, to show that a file is known as the input by what it is and
// not by how it is written.
const CheckCase kCheckCases[] = {
    {"MissingOutputDirectory",
     {"stabilize", "@/clip.mp4", "@/no/such/out.mp4"},
     "@/no/such/out.mp4",
     "cannot write in @/no/such: no such directory"},
    {"OutputDirectoryIsAFile",
     {"stabilize", "@/clip.mp4", "@/clip.mp4/out.mp4"},
     "@/clip.mp4/out.mp4",
     "not a directory"},
    {"Webm",
     {"stabilize", "@/clip.mp4", "@/out.webm"},
     "@/out.webm",
     "no H.264 container for .webm: use .mp4, .mov, .m4v, .mkv, .avi or .ts"},
    {"Gif", {"stabilize", "@/clip.mp4", "@/out.GIF"}, "@/out.GIF", "no H.264 container for .GIF"},
    {"Av1InTs",
     {"stabilize", "@/clip.mp4", "@/out.ts", "--codec", "av1"},
     "@/out.ts",
     "no AV1 container for .ts: use .mp4, .m4v, .mkv or .webm"},
    {"NoExtension", {"stabilize", "@/clip.mp4", "@/out"}, "@/out", "no extension"},
    {"OutputIsADirectory",
     {"stabilize", "@/clip.mp4", "-o", "@/tmp"},
     "@/tmp",
     "is a directory (a trailing / writes into it)"},
    {"OutputIsTheInput",
     {"stabilize", "-y", "@/clip.mp4", "@/clip.mp4"},
     "@/clip.mp4",
     "is the input file"},
    {"MissingInput", {"stabilize", "@/none.mp4"}, "@/none.mp4", "open input: No such file"},
    {"InputIsADevice",
     {"stabilize", "/dev/zero", "@/out.mp4"},
     "/dev/zero",
     "input must be a seekable file: the video is read twice"},
    {"TooSmall",
     {"stabilize", "@/small.mkv"},
     "@/small.mkv",
     "the video is 48x48; stabilize needs sides of at least 64 pixels"},
    {"MissingTransforms",
     {"stabilize", "@/clip.mp4", "--transforms", "@/none.trf"},
     "@/none.trf",
     "open transforms: No such file or directory"},
    {"TransformsNotATransformsFile",
     {"stabilize", "@/clip.mp4", "--transforms", "@/notes.txt"},
     "@/notes.txt",
     "not a transforms file"},
    {"TransformsWithOneFrame",
     {"stabilize", "@/clip.mp4", "--transforms", "@/one.trf"},
     "@/one.trf",
     "fewer than two readable frames"},
    {"TransformsIsADirectory",
     {"stabilize", "@/clip.mp4", "--transforms", "@/tmp"},
     "@/tmp",
     "not a transforms file (not a regular file)"},
    {"ReportInAMissingDirectory",
     {"stabilize", "@/clip.mp4", "--report", "@/no/r.svg"},
     "@/no/r.svg",
     "cannot write in @/no: no such directory"},
    {"ExistingReport",
     {"stabilize", "@/clip.mp4", "--report", "@/notes.csv"},
     "@/notes.csv",
     "already exists"},
    {"SettingsInAMissingDirectory",
     {"analyze", "@/clip.mp4", "--settings", "@/no/s.json"},
     "@/no/s.json",
     "cannot write in @/no: no such directory"},
    // No file that the command or its job writes may be the input.
    {"SettingsIsTheInput",
     {"analyze", "@/clip.mp4", "--settings", "@/clip.mp4", "-y"},
     "@/clip.mp4",
     "is the input file"},
    {"TransformsCopyIsTheInput",
     {"analyze", "@/clip.mp4", "-o", "@/./clip.mp4", "-y"},
     "@/./clip.mp4",
     "is the input file"},
    {"ReportIsTheInputThroughALink",
     {"stabilize", "@/clip.mp4", "--report", "@/clip-link.json", "-y"},
     "@/clip-link.json",
     "is the input file"},
    {"OutputThroughALinkToNothing",
     {"stabilize", "@/clip.mp4", "@/dangling.mp4"},
     "@/dangling.mp4",
     "a link to nothing"},
    {"BatchIntoAMissingDirectory",
     {"stabilize", "@/clip.mp4", "-o", "@/none/"},
     "@/none/",
     "no such directory"},
    {"SeveralInputsIntoAMissingDirectory",
     {"stabilize", "@/clip.mp4", "@/small.mkv", "-o", "@/none"},
     "@/none",
     "no such directory"},
};

class CliChecks : public Cli, public ::testing::WithParamInterface<CheckCase> {};

std::string in_dir(const std::string& text, const std::string& dir) {
  return std::regex_replace(text, std::regex("@"), dir);
}

// Lays out the files for the whole table, so a case needs only its arguments. The directory
// "@/tmp" comes from the fixture.
TEST_P(CliChecks, FailAtOnceNamingTheFile) {
  make_clip("clip.mp4", shaky_clip());
  mkdir(dir_.file("sub").c_str(), 0755);
  write_file(dir_.file("sub/clip.mov"), "");
  // Both sides are below the 64 pixels that stabilize needs, while the file itself is a proper
  // video.
  make_clip("small.mkv", MediaSpec{.width = 48, .height = 48, .video_codec = "ffv1"});
  write_file(dir_.file("notes.txt"), "not a camera path\n");
  write_file(dir_.file("notes.csv"), "a,b\n");
  // A correct header with a single frame: recognised as a transforms file, but too short to be a
  // path.
  write_file(dir_.file("one.trf"), "VID.STAB 1\nF 1 0 0 0\n");
  mkdir(dir_.file("tmp.mkv").c_str(), 0755);
  // Link targets are relative to the directory of the link, so this one leads to the clip beside
  // it. The next one leads into a directory that does not exist.
  ASSERT_EQ(symlink("clip.mp4", dir_.file("clip-link.json").c_str()), 0);
  ASSERT_EQ(symlink("none/new.mp4", dir_.file("dangling.mp4").c_str()), 0);
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(in_dir(a, dir_.path()));
  const Result r = run_cli(dir_, args, private_tmp());
  EXPECT_EQ(r.status, 1);
  const std::string says = in_dir(GetParam().says, dir_.path());
  // One message, and at most a hint in parentheses after it.
  const std::vector<std::string> lines = lines_of(r.err);
  EXPECT_TRUE(lines.size() == 1 || (lines.size() == 2 && lines[1].rfind("(", 0) == 0)) << r.err;
  // The name and the colon must follow at once; the text of the message is compared apart from it.
  EXPECT_EQ(r.err.rfind("morvane: " + in_dir(GetParam().file, dir_.path()) + ": ", 0), 0u) << r.err;
  EXPECT_TRUE(contains(r.err, says)) << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing ran: no analysis, no output.
  EXPECT_FALSE(contains(r.err, "detect")) << r.err;
  EXPECT_FALSE(file_exists(dir_.file("clip-stabilized.mp4")));
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, CliChecks, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, AnUnwritableDirectoryIsRefused) {
  make_clip("clip.mp4", shaky_clip());
  // Root writes in any mode-0555 directory; a pseudo file system refuses
  // everyone.
  std::string dir = dir_.file("locked");
  // Permission bits do not stop root, so the test needs a place where creating a file fails for
  // everyone.
  if (geteuid() == 0) {
    dir = "/sys";
  } else {
    mkdir(dir.c_str(), 0555);
  }
  // A container may come without this directory, and then there is nothing to test.
  if (access(dir.c_str(), F_OK) != 0) GTEST_SKIP() << dir << " does not exist here";
  const std::string out = dir + "/out.mp4";
  const Result r = run_cli(dir_, {"stabilize", dir_.file("clip.mp4"), out}, private_tmp());
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the reason at the end comes from the system and differs
  // between the two directories.
  EXPECT_EQ(r.err.rfind(
                "morvane: " + out + ": cannot write in " + dir + ": cannot create files here: ", 0),
            0u)
      << r.err;
}

// --- what reaches the job -------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> flags;
  // For d = 30 the zoom is (80 - 30) / 80 = 0.625, which cuts away 37.5 per cent; for d = 20 it is
  // 0.75 and the crop is 25.0.
  const char* crop;  // the crop that the path below needs with these flags
  int audio_streams;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// At 160 x 120 a frame corrected by d pixels to the right needs the zoom
// (80 - d) / 80. The average's windows hold the whole path and its mirror
// images beyond the ends; the optimal path (the default) stays within the
// average's crop.
const OptionCase kOptionCases[] = {
    {"Defaults", {}, "28.1", 1},
    {"PathAverage", {"--path", "average"}, "37.5", 1},  // d = 30
    {"CropMaxNoAudio", {"--crop", "max", "--no-audio"}, "0.0", 0},
    {"Strength0NoSharpen", {"--strength", "0", "--no-sharpen", "--path", "average"}, "25.0", 1},
    {"Strength0Optimal", {"--strength", "0"}, "24.4", 1},  // within the average's d = 20
    {"AudioNone", {"--audio=none", "-s", "5"}, "28.1", 0},
    // A fraction rounds to the nearest whole strength, as the library does.
    {"FractionRoundsDown", {"--strength", "0.4", "--no-sharpen"}, "24.4", 1},
    {"FractionRoundsUp", {"-s", "4.5"}, "28.1", 1},
};

class CliOptions : public Cli, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CliOptions, ReachTheJob) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // A path whose one jump needs a zoom that depends on the smoothing window,
  // unless the crop is "max".
  const std::string transforms = dir_.file("jump.trf");
  // Four poses with a jump of 30 pixels in the third. The clip has 20 frames, and the ones after
  // the fourth use the last pose.
  write_file(transforms, "VID.STAB 1\nF 1 0 0 0\nF 2 0 0 0\nF 3 30 0 0\nF 4 0 0 0\n");
  const std::string output = dir_.file("out.mkv");
  std::vector<std::string> args = {"stabilize", clip, output, "--transforms", transforms};
  args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
  const Result r = run_cli(dir_, args, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  // The comma after the number keeps a longer number with the same start from matching.
  EXPECT_TRUE(contains(r.out, std::string("\"crop_percent\":") + GetParam().crop + ",")) << r.out;
  // Without an analysis there is no shakiness to report.
  EXPECT_FALSE(contains(r.err, "shakiness before")) << r.err;
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(read_media_info(output, &info, &error)) << error;
  EXPECT_EQ(info.audio_streams, GetParam().audio_streams);
}

INSTANTIATE_TEST_SUITE_P(Table, CliOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The encoder settings libx264 writes into the stream it made.
std::string encoder_settings(const std::string& path) {
  // x264 leaves its settings as readable text in the stream, from "options: " up to a zero byte.
  // The whole file is searched for it, and an output without that text gives an empty string.
  const std::string bytes = read_file(path);
  const size_t at = bytes.find("options: ");
  return at == std::string::npos ? "" : bytes.substr(at, bytes.find('\0', at) - at);
}

// Checks the options by their traces in the finished files, so an option that is accepted but lost
// on the way fails. ultrafast is recognised by cabac=0, since this preset turns that coding off.
TEST_F(Cli, EncoderFlagsReachTheEncoder) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const struct {
    std::vector<std::string> flags;
    const char* setting;
  } cases[] = {
      {{"--crf", "18"}, "crf=18.0"},
      {{"--preset", "ultrafast"}, "cabac=0"},
      {{"--bitrate", "300k"}, "bitrate=300"},
  };
  for (const auto& c : cases) {
    const std::string output = dir_.file("out.mp4");
    // All three runs write to one name, hence the -y.
    std::vector<std::string> args = {"stabilize", "-q", "-y", clip, output};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Result r = run_cli(dir_, args, private_tmp());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(encoder_settings(output), c.setting)) << encoder_settings(output);
  }
  // A source with MP3 sound. With the standard clip, whose sound need not differ from what an
  // encoder makes, a copy could not be told from a new encoding.
  const std::string mp3 = make_clip(
      "mp3.mkv",
      MediaSpec{
          .frames = 20, .audio_rate = 44100, .audio_channels = 2, .audio_codec = "libmp3lame"});
  const std::string copied = dir_.file("copied.mkv");
  const Result r =
      run_cli(dir_, {"stabilize", "-q", mp3, copied, "--audio", "copy"}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  MediaInfo info;
  ASSERT_TRUE(read_media_info(copied, &info));
  EXPECT_EQ(info.audio_codec, "mp3");
  // The codec and the pixel rule reach the library; WebM's sound is Opus.
  const std::string web = dir_.file("web.webm");
  const Result vp9 = run_cli(dir_, {"stabilize", "-q", mp3, web, "--codec", "vp9"}, private_tmp());
  ASSERT_EQ(vp9.status, 0) << vp9.err;
  // No --audio is given here, so the sound's codec follows from the container.
  EXPECT_TRUE(contains(vp9.out, "\"audio\":\"opus\"")) << vp9.out;
  EXPECT_TRUE(contains(vp9.out, "\"codec\":\"vp9\"")) << vp9.out;
  const std::string deep = dir_.file("deep.mkv");
  // "source" keeps the input's pixel format, so the document must name the format of the clip,
  // yuv420p.
  const Result source =
      run_cli(dir_, {"stabilize", "-q", mp3, deep, "--pixel-format", "source"}, private_tmp());
  ASSERT_EQ(source.status, 0) << source.err;
  EXPECT_TRUE(contains(source.out, "\"codec\":\"h264\",\"pixel_format\":\"yuv420p\""))
      << source.out;
}

// What the output's container cannot hold is named below the summary;
// --streams first keeps the first audio track alone.
TEST_F(Cli, StreamsThatCannotBeKeptAreNamed) {
  // Two copies of a clip and a subtitle make five streams: 0 and 2 are video, 1 and 3 audio, 4 the
  // subtitle. These numbers come back in left_out and in the message.
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string in = dir_.file("tracks.mkv");
  std::string error;
  ASSERT_TRUE(
      assemble_media(in,
                     {.inputs = {clip, clip},
                      .subtitles = {{.cues = {{0.1, 0.4, "Hi"}}}},
                      .stream_tags = {{}, {{"language", "eng"}}, {}, {{"language", "fra"}}}},
                     &error))
      << error;
  // Two poses at rest spare the test an analysis and leave the picture where it is.
  const std::string transforms = dir_.file("still.trf");
  write_file(transforms, "VID.STAB 1\nF 1 0 0 0\nF 2 0 0 0\n");
  const Result ts = run_cli(
      dir_, {"stabilize", in, dir_.file("out.ts"), "--transforms", transforms}, private_tmp());
  ASSERT_EQ(ts.status, 0) << ts.err;
  EXPECT_TRUE(
      contains(ts.out, "\"audio\":\"aac,aac\",\"left_out\":\"2:video:h264,4:subtitle:subrip\""))
      << ts.out;
  // The same streams as in the document, written for a person and with the output named as the
  // reason.
  EXPECT_TRUE(contains(ts.err, "not kept: stream 2 (video, h264), stream 4 (subtitle, subrip) (" +
                                   dir_.file("out.ts") + " cannot hold them)"))
      << ts.err;

  const std::string first = dir_.file("first.mkv");
  const Result r =
      run_cli(dir_, {"stabilize", in, first, "--transforms", transforms, "--streams", "first"},
              private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  // Tracks dropped because of --streams first are what the user asked for, so left_out stays empty
  // and no message names them.
  EXPECT_TRUE(contains(r.out, "\"audio\":\"aac\",\"left_out\":\"\"")) << r.out;
  EXPECT_FALSE(contains(r.err, "not kept")) << r.err;
  MediaInfo info;
  ASSERT_TRUE(read_media_info(first, &info));
  EXPECT_EQ(info.video_streams, 1);
  EXPECT_EQ(info.audio_streams, 1);
}

// --- interrupts -----------------------------------------------------------------

TEST_F(Cli, InterruptCancelsAndLeavesNoOutput) {
  // Long enough for the signal to arrive before the render is done.
  const std::string clip = make_clip(
      "long.mp4",
      MediaSpec{.width = 320, .height = 240, .frames = 150, .camera = shaky_camera(3, 0.004)});
  // A two-pose path; later frames reuse its last pose.
  const std::string transforms = dir_.file("path \"q\".trf");
  write_file(transforms, "VID.STAB 1\nF 1 0.0 0.0 0.0\nF 2 1.0 -1.0 0.001\n");
  const std::string output = dir_.file("out.mkv");

  const Child child =
      spawn_cli(dir_, {"stabilize", clip, output, "--transforms", transforms}, private_tmp());
  ASSERT_GT(child.pid, 0);
  // Interrupt once the render pass reports its first progress.
  ASSERT_TRUE(wait_for_render(child)) << read_file(child.err_path);
  // The partial output exists by now, so there is something to clean up.
  kill(child.pid, SIGINT);
  const Result r = wait_cli(child);
  // 130 is 128 and the number of SIGINT, 2. The command exits with it by itself; had the signal
  // ended it, wait_cli would give -1.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(contains(r.err, "morvane: " + clip + ": cancelled\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(output));
}

// --- reports --------------------------------------------------------------------

std::vector<std::string> csv_cells(const std::string& line) {
  // Splits at each comma and knows no quoting, which is enough for numbers and plain words. Cells
  // without a value come out as empty strings and keep the count right.
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  return cells;
}

// Renders with a known path, computes the same path, warps and framing with the library's
// functions and compares all three report formats with them. A second render with the other kind
// of path shows that the report follows the option.
TEST_F(Cli, ReportsShowThePathTheRenderUsed) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // Fewer poses than frames: the frames past the end reuse the last one.
  const std::string transforms = dir_.file("path.trf");
  // Six poses for 20 frames, each different enough for a mix-up of axes or frames to show.
  write_file(transforms,
             "VID.STAB 1\nF 1 0 0 0\nF 2 3.5 -1.25 0.002\nF 3 -2 4 -0.003\nF 4 6 1 0.001\n"
             "F 5 1 -3 0.004\nF 6 0 0 0\n");
  const std::string output = dir_.file("out.mp4");
  const std::string json = dir_.file("r.json"), csv = dir_.file("r.csv"), svg = dir_.file("r.svg");
  const Result r = run_cli(dir_,
                           {"stabilize", clip, output, "--transforms", transforms, "-s", "2",
                            "--report", json, "--report", csv, "--report", svg},
                           private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document result = parse_json(r.out);
  const std::vector<std::string> lines = own_lines(r.err);
  for (const std::string& f : {json, csv, svg})
    EXPECT_NE(std::find(lines.begin(), lines.end(), "report: " + f), lines.end()) << r.err;

  // What the render did, computed here with the library's own functions.
  std::vector<CameraPose> raw;
  // The same reader as in the command, so that rounding while reading the text cannot cause a
  // difference.
  ASSERT_TRUE(read_transforms(transforms.c_str(), raw).ok());
  // The optimal path, the CLI's default.
  const CameraPlan plan =
      plan_camera_path(raw.data(), static_cast<int>(raw.size()), 2, PATH_OPTIMAL, 160, 120);
  // The planner reports the kind of path it used, so the comparisons below are known to be about
  // the optimal one.
  ASSERT_EQ(plan.kind, PATH_OPTIMAL);
  const std::vector<CameraPose>& smoothed = plan.path;
  const std::vector<WarpTransform> warps = warp_transforms(raw, smoothed);
  // The size must be the clip's own, since the zoom depends on it.
  const Framing framing = compute_zoom(warps.data(), static_cast<int>(warps.size()), 160, 120, 0);
  const std::vector<PathPart> parts = path_parts(smoothed, angle_scale_of(160, 120));
  // Degrees in one radian. The library keeps angles in radians and the report gives degrees.
  constexpr double kDegrees = 57.295779513082320876798;

  rapidjson::Document report = parse_json(read_file(json));
  ASSERT_TRUE(report.IsObject());
  EXPECT_EQ(report["input"].GetString(), clip);
  EXPECT_EQ(report["output"].GetString(), output);
  EXPECT_EQ(report["strength"].GetInt(), 2);
  EXPECT_EQ(report["width_px"].GetInt(), 160);
  // Compared exactly and without a tolerance, so the report must write its numbers with enough
  // digits to be read back unchanged.
  EXPECT_EQ(report["zoom"].GetDouble(), framing.zoom);
  EXPECT_EQ(report["crop_percent"].GetDouble(), framing.crop_percent);
  EXPECT_EQ(report["border_frames"].GetInt(), 0);
  EXPECT_TRUE(report["warnings"].IsArray());
  EXPECT_STREQ(report["path"].GetString(), "optimal");
  EXPECT_EQ(report["plan_margin"]["x_px"].GetDouble(), plan.margin.x);
  EXPECT_EQ(report["plan_margin"]["y_px"].GetDouble(), plan.margin.y);
  EXPECT_EQ(report["plan_margin"]["angle_deg"].GetDouble(), plan.margin.angle * kDegrees);
  char crop[32];
  // The result document gives one decimal and the report the full number; both must come from the
  // same crop.
  snprintf(crop, sizeof crop, "%.1f", framing.crop_percent);
  EXPECT_TRUE(contains(r.out, std::string("\"crop_percent\":") + crop + ",")) << r.out;
  // The input analysed for its shakiness before, the output for after.
  for (const auto& [key, line] : {std::pair{"shakiness_before", "shakiness before: "},
                                  std::pair{"shakiness_after", "shakiness after: "}}) {
    char shown[64];
    // The lines on stderr round to three decimals, so the expected line is built from the report's
    // value.
    snprintf(shown, sizeof shown, "%s%.3f", line, report[key].GetDouble());
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end()) << shown << "\n" << r.err;
  }
  const rapidjson::Value& frames = report["frames"];
  ASSERT_EQ(frames.Size(), static_cast<rapidjson::SizeType>(result["frames"].GetInt()));
  ASSERT_EQ(frames.Size(), 20u);
  const std::vector<std::string> rows = lines_of(read_file(csv));
  // One row for each frame after the row of headings.
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[0],
            "frame,time_s,camera_x_px,camera_y_px,camera_angle_deg,smoothed_x_px,smoothed_y_px,"
            "smoothed_angle_deg,correction_x_px,correction_y_px,correction_angle_deg,"
            "motion_before_px_per_frame,motion_after_px_per_frame,border,part,zoom,crop_percent,"
            "shakiness_before,shakiness_after,path,plan_margin_x_px,plan_margin_y_px,"
            "plan_margin_angle_deg,step");
  // In the order of the values of PathPart, since the cast below uses them as an index.
  const char* part_names[] = {"still", "pan", "ease"};
  int measured_after = 0;
  for (rapidjson::SizeType k = 0; k < frames.Size(); ++k) {
    // Frames beyond the path use its last pose: with six poses, frame 10 is compared with pose 5.
    const size_t at = std::min<size_t>(k, raw.size() - 1);
    const rapidjson::Value& f = frames[k];
    EXPECT_EQ(f["frame"].GetInt(), static_cast<int>(k));
    EXPECT_EQ(f["camera"]["x_px"].GetDouble(), raw[at].x);
    EXPECT_EQ(f["smoothed"]["y_px"].GetDouble(), smoothed[at].y);
    EXPECT_EQ(f["smoothed"]["angle_deg"].GetDouble(), smoothed[at].angle * kDegrees);
    EXPECT_EQ(f["correction"]["x_px"].GetDouble(), warps[at].dx);
    EXPECT_EQ(f["correction"]["y_px"].GetDouble(), warps[at].dy);
    EXPECT_EQ(f["correction"]["angle_deg"].GetDouble(), warps[at].angle * kDegrees);
    // The input's motion along its path, where the path has a previous pose.
    if (k >= 1 && k < raw.size())
      EXPECT_DOUBLE_EQ(f["motion_before_px_per_frame"].GetDouble(),
                       std::hypot(raw[k].x - raw[k - 1].x, raw[k].y - raw[k - 1].y));
    else
      EXPECT_TRUE(f["motion_before_px_per_frame"].IsNull());
    // Adds 1 for each frame whose motion was measured in the result; the others hold null. The sum
    // is compared with a separate analysis below.
    measured_after += f["motion_after_px_per_frame"].IsNumber();  // an exact 0 reads as an int
    const char* part = part_names[static_cast<int>(parts[at])];
    EXPECT_STREQ(f["part"].GetString(), part);
    // A file without the steps' states: every step counts as measured.
    EXPECT_STREQ(f["step"].GetString(), "measured");
    // Row 0 holds the headings, so frame k is in row k + 1.
    const std::vector<std::string> cells = csv_cells(rows[k + 1]);
    // Fatal, because cells are read by their position up to 23.
    ASSERT_EQ(cells.size(), 24u) << rows[k + 1];
    EXPECT_EQ(cells[23], "measured");
    // Columns are counted from 0: 8 is the correction in x, 14 the part, 15 the zoom, 19 the kind
    // of path and 20 the margin in x.
    EXPECT_EQ(strtod(cells[8].c_str(), nullptr), warps[at].dx);
    EXPECT_EQ(cells[14], part);
    EXPECT_EQ(strtod(cells[15].c_str(), nullptr), framing.zoom);
    EXPECT_EQ(cells[19], "optimal");
    EXPECT_EQ(strtod(cells[20].c_str(), nullptr), plan.margin.x);
  }
  // The result was measured frame to frame, except where its analysis could
  // not measure a step: there the report has no motion after.
  const std::string result_trf = dir_.file("result.trf");
  // Analyses the finished output on its own, which gives an independent count of the steps that
  // can be measured.
  ASSERT_EQ(run_cli(dir_, {"analyze", "-q", "-o", result_trf, output}, private_tmp()).status, 0);
  std::vector<CameraPose> result_path;
  ASSERT_TRUE(read_transforms(result_trf.c_str(), result_path).ok());
  // The first pose is left out, as no step leads to it.
  const auto result_measured =
      std::count_if(result_path.begin() + 1, result_path.end(),
                    [](const CameraPose& p) { return p.state == MotionState::kMeasured; });
  EXPECT_EQ(measured_after, result_measured);
  // Equal counts alone could both be 0. At least 15 of the 19 steps must have been measured.
  EXPECT_GE(measured_after, 15);
  const std::string plot = read_file(svg);
  EXPECT_EQ(plot.rfind("<?xml", 0), 0u);
  EXPECT_TRUE(contains(plot, "<svg xmlns=\"http://www.w3.org/2000/svg\"")) << plot.substr(0, 200);
  EXPECT_TRUE(contains(plot, "<title>morvane report: clip.mp4</title>"));
  EXPECT_TRUE(contains(plot, "Planned path: still, pan or ease (optimal path)"));
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});

  // --path average reaches the report as it reaches the render.
  const Result average = run_cli(dir_,
                                 {"stabilize", "-y", clip, output, "--transforms", transforms, "-s",
                                  "2", "--path", "average", "--report", json},
                                 private_tmp());
  ASSERT_EQ(average.status, 0) << average.err;
  report = parse_json(read_file(json));
  EXPECT_STREQ(report["path"].GetString(), "average");
  // Frame 3 of the averaged path, computed with the same strength 2 that the run was given.
  EXPECT_EQ(report["frames"][3]["smoothed"]["x_px"].GetDouble(), smooth_path(raw, 2)[3].x);
}

// Pairs the analysis could not measure are said on the screen after the
// analysis, marked frame by frame in the report and named in its warnings;
// a clip of nothing but those suggests no strength.
TEST_F(Cli, UnmeasuredPairsAreSaidAndMarked) {
  // A scene in which no pair of frames gives the camera's motion; 12 frames make 11 pairs.
  const std::string clip =
      make_clip("planets.mp4", {.width = 320, .height = 240, .frames = 12, .look = [](int) {
                                  return FrameLook{.kind = SceneKind::kSprites};
                                }});
  const char line[] = "the motion could not be measured in 11 of 11 frame pairs";
  const Result analysed = run_cli(dir_, {"analyze", clip}, private_tmp());
  ASSERT_EQ(analysed.status, 0) << analysed.err;
  const std::vector<std::string> said = own_lines(analysed.err);
  EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << analysed.err;
  rapidjson::Document doc = parse_json(analysed.out);
  EXPECT_EQ(doc["unmeasured_pairs"].GetInt(), 11);
  // More than half of the pairs are unmeasured, so no strength is suggested.
  EXPECT_EQ(doc["suggested_strength"].GetInt(), 0);
  // analyze leaves its files to the caller. They are removed here so that the last check sees only
  // what stabilize left behind.
  for (const char* key : {"transforms_path", "settings_path"}) remove(doc[key].GetString());

  const std::string json = dir_.file("r.json");
  const Result r =
      run_cli(dir_, {"stabilize", clip, dir_.file("out.mp4"), "--report", json}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = own_lines(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << r.err;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "crop: 0.0%"), lines.end()) << r.err;
  rapidjson::Document report = parse_json(read_file(json));
  const rapidjson::Value& frames = report["frames"];
  ASSERT_EQ(frames.Size(), 12u);
  // Frame 0 counts as measured, so the loop starts at 1.
  EXPECT_STREQ(frames[0]["step"].GetString(), "measured");  // no step leads to the first
  for (rapidjson::SizeType k = 1; k < frames.Size(); ++k) {
    EXPECT_STREQ(frames[k]["step"].GetString(), "unmeasured") << k;
    EXPECT_TRUE(frames[k]["motion_before_px_per_frame"].IsNull()) << k;
  }
  // Looks through all warnings, so the test does not depend on their number or order.
  bool warned = false;
  for (const rapidjson::Value& w : report["warnings"].GetArray())
    warned = warned ||
             std::string(w.GetString())
                     .rfind("The motion could not be measured in 11 of 11 frame pairs", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});
}

TEST_F(Cli, ADoubtfulMeasurementIsSaidOnTheReportAndBelowTheSummary) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // A path that drifts three picture widths: no camera shakes like that.
  std::string path = "VID.STAB 1\n";
  // The last pose is at -25 * 19 = -475 pixels, nearly three times the picture's width of 160.
  for (int k = 0; k < 20; ++k)
    path += "F " + std::to_string(k + 1) + " " + std::to_string(-25 * k) + " 0 0\n";
  const std::string transforms = dir_.file("drift.trf");
  write_file(transforms, path);
  const std::string json = dir_.file("r.json"), svg = dir_.file("r.svg");
  const Result r = run_cli(dir_,
                           {"stabilize", clip, dir_.file("out.mp4"), "--transforms", transforms,
                            "--report", json, "--report", svg},
                           private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  const char says[] =
      "The camera path runs beyond the picture (-475 px across a picture 160 px wide)";
  rapidjson::Document report = parse_json(read_file(json));
  // Fatal, because the first warning is read next.
  ASSERT_GE(report["warnings"].Size(), 1u);
  EXPECT_EQ(std::string(report["warnings"][0].GetString()).rfind(says, 0), 0u)
      << report["warnings"][0].GetString();
  // The newline before it ties the warning to the start of a line. The same words must appear in
  // the report, on stderr and, as a box, in the plot.
  EXPECT_TRUE(contains(r.err, std::string("\nwarning: ") + says)) << r.err;
  EXPECT_TRUE(contains(read_file(svg), "class=\"warning-box\""));
  // A steady drift, followed to both ends: however implausible, no border.
  EXPECT_EQ(report["border_frames"].GetInt(), 0);
}

// The checks a browser makes of the page it drew: the text of every tick,
// where each label landed, the colours of the legend, the result's line.
const char kPageChecks[] = R"JS(
const problems = [];
const svg = document.querySelector('svg');
const page = svg.getBoundingClientRect();
const box = (e) => e.getBoundingClientRect();
const inside = (b, o, slack) => b.left >= o.left - slack && b.right <= o.right + slack &&
    b.top >= o.top - slack && b.bottom <= o.bottom + slack;
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const luminance = (rgb) => {
  const c = rgb.match(/\d+/g).slice(0, 3).map((v) => {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
};
const roundStep = (step) => {
  const m = step / Math.pow(10, Math.floor(Math.log10(step) + 1e-9));
  return [1, 2, 5].some((r) => Math.abs(m - r) < 1e-6);
};
const checkTicks = (title, labels, position) => {
  const values = labels.map((e) => parseFloat(e.textContent));
  if (values.length < 3) problems.push(title + ': ' + values.length + ' ticks');
  if (values.some((v) => isNaN(v))) problems.push(title + ': a tick that is no number');
  for (let i = 1; i < values.length; ++i) {
    const step = values[i] - values[0] > 0 ? (values[1] - values[0]) : (values[0] - values[1]);
    if (Math.abs(Math.abs(values[i] - values[i - 1]) - step) > step * 1e-6)
      problems.push(title + ': uneven ticks ' + values.join(' '));
    if (!roundStep(step)) problems.push(title + ': step ' + step);
    if (Math.abs(Math.abs(position(labels[i]) - position(labels[i - 1])) -
                 Math.abs(position(labels[1]) - position(labels[0]))) > 1)
      problems.push(title + ': ticks drawn unevenly');
  }
  values.forEach((v, i) => {
    if (Math.abs(v / Math.abs(values[1] - values[0]) - Math.round(v / Math.abs(values[1] - values[0]))) > 1e-6)
      problems.push(title + ': ' + v + ' is no multiple of the step');
  });
  for (let i = 0; i < labels.length; ++i) {
    if (!inside(box(labels[i]), page, 0)) problems.push(title + ': tick ' + labels[i].textContent + ' off the page');
    for (let j = i + 1; j < labels.length; ++j)
      if (overlap(box(labels[i]), box(labels[j]))) problems.push(title + ': ticks overlap');
  }
};
const facts = {title: document.querySelector('svg > title').textContent, panels: []};
for (const panel of document.querySelectorAll('g.panel')) {
  const title = panel.querySelector('.title').textContent;
  const plot = box(panel.querySelector('rect.frame'));
  const centreY = (e) => (box(e).top + box(e).bottom) / 2;
  const centreX = (e) => (box(e).left + box(e).right) / 2;
  checkTicks(title + ' values', [...panel.querySelectorAll('.value-tick')], centreY);
  checkTicks(title + ' time', [...panel.querySelectorAll('.time-tick')], centreX);
  const zero = panel.querySelector('line.zero');
  const zeroTick = [...panel.querySelectorAll('.value-tick')].find((e) => e.textContent === '0');
  if (!zero || !zeroTick || Math.abs(box(zero).top - centreY(zeroTick)) > 1.5)
    problems.push(title + ': no zero line at the tick 0');
  const items = [...panel.querySelectorAll('.legend-item')];
  for (let i = 0; i < items.length; ++i) {
    const text = items[i].querySelector('text');
    const contrast = 1.05 / (luminance(getComputedStyle(text).fill) + 0.05);
    if (contrast < 7) problems.push(title + ': pale legend ' + text.textContent + ' ' + contrast);
    if (!inside(box(items[i]), page, 0)) problems.push(title + ': legend off the page');
    for (let j = i + 1; j < items.length; ++j)
      if (overlap(box(items[i]), box(items[j]))) problems.push(title + ': legend items overlap');
  }
  const lines = {};
  for (const style of ['before', 'after', 'camera', 'smoothed']) {
    const drawn = [...panel.querySelectorAll('polyline.' + style)];
    if (!drawn.length) continue;
    const left = Math.min(...drawn.map((e) => box(e).left));
    const right = Math.max(...drawn.map((e) => box(e).right));
    lines[style] = (right - left) / plot.width;
    if (!drawn.every((e) => inside(box(e), plot, 1.5))) problems.push(title + ': ' + style + ' outside the plot');
  }
  facts.panels.push({title: title, lines: lines});
}
facts.problems = problems;
document.getElementById('verdict').textContent = JSON.stringify(facts);
)JS";

// Gives an empty string when neither program is there, and the test is then skipped.
std::string find_chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

// Headless Chromium with what it needs on this machine; `action` is
// --screenshot=... or --dump-dom.
std::string chromium_command(const std::string& chromium, const TempDir& dir,
                             const std::string& action, const std::string& url) {
  // The browser gets a profile directory inside the test's own, so it touches no profile of the
  // user. Its messages go to browser.log, which keeps them out of the page text on stdout and at
  // hand for a failure.
  std::string command = chromium +
                        " --headless --disable-gpu --no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --user-data-dir='" +
                        dir.file("browser") + "' " + action + " ";
  // The sandbox needs user namespaces that root may not use.
  if (geteuid() == 0) command += "--no-sandbox ";
  return command + "'" + url + "' 2>'" + dir.file("browser.log") + "'";
}

// Headless Chromium draws the plot the way a browser shows it, and reads it back.
TEST_F(Cli, TheSvgReportReadsWellInABrowser) {
  // The plot is checked twice: its layout by a script inside the page, then its pixels in a
  // screenshot.
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium here (scripts/setup.sh installs it)";
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string svg = dir_.file("report.svg");
  const Result r = run_cli(dir_, {"stabilize", "-q", clip, "--report", svg}, private_tmp());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plot = read_file(svg);
  std::smatch size;
  // The size that the plot states for itself; the screenshot must come out with just these
  // measures.
  ASSERT_TRUE(std::regex_search(plot, size, std::regex("width=\"(\\d+)\" height=\"(\\d+)\"")));
  const int page_width = std::stoi(size[1]), page_height = std::stoi(size[2]);

  // The page as the browser laid it out.
  const std::string html = dir_.file("report.html");
  // The plot is put into an HTML page from its svg tag on, without the XML declaration. The script
  // stands last, so the plot and the verdict element exist when it runs, and it writes its
  // findings into that element.
  write_file(html, "<!DOCTYPE html><html><body style=\"margin:0\">" +
                       plot.substr(plot.find("<svg")) + "<pre id=\"verdict\"></pre><script>" +
                       kPageChecks + "</script></body></html>");
  // The dump shows the page after the script has run. The script looks for uneven or overlapping
  // ticks, steps other than 1, 2 or 5 times a power of ten, pale or overlapping legends and lines
  // outside their plot.
  const std::string dom =
      command_output(chromium_command(chromium, dir_, "--dump-dom", "file://" + html));
  std::smatch verdict;
  // The dot matches no newline, which is enough because JSON.stringify writes the findings on one
  // line.
  ASSERT_TRUE(std::regex_search(dom, verdict, std::regex("<pre id=\"verdict\">(.*)</pre>")))
      << dom.substr(0, 400) << read_file(dir_.file("browser.log"));
  rapidjson::Document facts = parse_json(verdict[1]);
  ASSERT_TRUE(facts.IsObject()) << verdict[1];
  EXPECT_STREQ(facts["title"].GetString(), "morvane report: clip.mp4");
  // Reports each finding as a failure of its own, so one run shows them all.
  for (const auto& problem : facts["problems"].GetArray()) ADD_FAILURE() << problem.GetString();
  const auto& panels = facts["panels"];
  ASSERT_EQ(panels.Size(), 5u) << verdict[1];
  // The motion left in the result comes first, drawn across the plot.
  EXPECT_EQ(std::string(panels[0]["title"].GetString()).rfind("Frame-to-frame motion", 0), 0u);
  ASSERT_TRUE(panels[0]["lines"].HasMember("after")) << verdict[1];
  // The number is the share of the plot's width that the line covers. Above 0.9 it runs
  // practically from edge to edge.
  EXPECT_GT(panels[0]["lines"]["after"].GetDouble(), 0.9);
  EXPECT_GT(panels[0]["lines"]["before"].GetDouble(), 0.9);
  // The three panels between the first and the last, which show the camera's path.
  for (rapidjson::SizeType i = 1; i < 4; ++i)
    EXPECT_GT(panels[i]["lines"]["camera"].GetDouble(), 0.9) << panels[i]["title"].GetString();
  // Last, how the planned path moves, with its parts marked.
  EXPECT_EQ(std::string(panels[4]["title"].GetString()).rfind("Planned path", 0), 0u);
  ASSERT_TRUE(panels[4]["lines"].HasMember("smoothed")) << verdict[1];
  EXPECT_GT(panels[4]["lines"]["smoothed"].GetDouble(), 0.9);

  // And as a picture: lines and text on a white page, not one flat colour.
  const std::string png = dir_.file("report.png");
  // The window has the plot's own size, so the picture is neither cut nor padded.
  ASSERT_EQ(system(chromium_command(chromium, dir_,
                                    "--screenshot='" + png +
                                        "' --window-size=" + std::to_string(page_width) + "," +
                                        std::to_string(page_height),
                                    "file://" + svg)
                       .c_str()),
            0)
      << read_file(dir_.file("browser.log"));
  std::vector<std::vector<uint8_t>> frames;
  int width = 0, height = 0;
  ASSERT_TRUE(decode_gray_frames(png, &frames, &width, &height)) << png;
  EXPECT_EQ(width, page_width);
  EXPECT_EQ(height, page_height);
  // A PNG decodes as a video of a single frame.
  ASSERT_EQ(frames.size(), 1u);
  // A difference in brightness proves that something was drawn. The next check wants more than
  // half of the pixels to have the lightest value, which makes that the background.
  const auto [darkest, lightest] = std::minmax_element(frames[0].begin(), frames[0].end());
  EXPECT_GT(*lightest - *darkest, 100);
  EXPECT_GT(std::count(frames[0].begin(), frames[0].end(), *lightest),
            static_cast<long>(frames[0].size() / 2));
}

// --- batches --------------------------------------------------------------------

TEST_F(Cli, ABatchGivesWhatSingleRunsGive) {
  // Twelve clips with four jobs at a time, so jobs start and end while others are running.
  constexpr int kClips = 12;
  std::vector<std::string> clips;
  for (int i = 0; i < kClips; ++i) {
    // The camera's numbers change with i, so the clips differ and an output under the wrong name
    // would not match its single run.
    clips.push_back(make_clip("clip" + std::to_string(i) + ".mp4",
                              MediaSpec{.width = 128,
                                        .height = 72,
                                        .frames = 20,
                                        .camera = shaky_camera(2 + i % 3, 0.003, 7 + i)}));
  }
  const std::string batch_dir = dir_.file("batch");
  const std::string single_dir = dir_.file("single");
  mkdir(batch_dir.c_str(), 0755);
  mkdir(single_dir.c_str(), 0755);

  std::vector<std::string> args = {"stabilize", "-j", "4", "-o", batch_dir, "-q"};
  args.insert(args.end(), clips.begin(), clips.end());
  const Result batch = run_cli(dir_, args, private_tmp());
  ASSERT_EQ(batch.status, 0) << batch.err;
  // One result per file, each naming its input.
  std::set<std::string> inputs;
  // The lines come in the order in which jobs end, so the inputs are gathered in a set and not
  // compared by position.
  for (const std::string& line : lines_of(batch.out)) {
    rapidjson::Document doc = parse_json(line);
    // MemberBegin() may be read only if there is a member.
    ASSERT_TRUE(doc.IsObject() && doc.MemberCount() > 0) << line;
    // In a batch the input's name comes first in the document.
    EXPECT_STREQ(doc.MemberBegin()->name.GetString(), "input") << line;
    EXPECT_STREQ(doc["ok"].GetString(), "true") << line;
    inputs.insert(doc["input"].GetString());
  }
  EXPECT_EQ(inputs, std::set<std::string>(clips.begin(), clips.end()));
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});

  for (const std::string& clip : clips) {
    const std::string single = single_dir + "/" + clip.substr(clip.rfind('/') + 1);
    const Result one = run_cli(dir_, {"stabilize", "-q", clip, single}, private_tmp());
    ASSERT_EQ(one.status, 0) << one.err;
    // The length takes off the slash and the four characters of .mp4: for /d/clip0.mp4 it is 12 -
    // 2 - 5 = 5, which leaves clip0.
    const std::string stem = clip.substr(clip.rfind('/') + 1, clip.size() - clip.rfind('/') - 5);
    const std::string batched = batch_dir + "/" + stem + "-stabilized.mp4";
    const std::string expected = frame_checksums(single);
    // Two empty texts would be equal, so a failed decoding must not get as far as the comparison.
    ASSERT_FALSE(expected.empty());
    // Decoded frames are compared and not the files, so only a difference in the pictures counts.
    EXPECT_EQ(frame_checksums(batched), expected) << batched;
  }
}

// The good file comes last, after one that is too small and one that is no video, so it is done
// only if the batch goes on past both. The status is still 1.
TEST_F(Cli, ABatchGoesOnPastAFileThatFailsAndSaysSo) {
  const std::string good = make_clip("good.mp4", shaky_clip());
  const std::string small =
      make_clip("small.mkv", MediaSpec{.width = 48, .height = 48, .video_codec = "ffv1"});
  const std::string broken = dir_.file("broken.mp4");
  write_file(broken, "no video in here");
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
  const Result r =
      run_cli(dir_, {"stabilize", "-j", "2", "-o", out, small, broken, good}, private_tmp());
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, std::string> error_of;
  for (const std::string& line : lines_of(r.out)) {
    rapidjson::Document doc = parse_json(line);
    ASSERT_TRUE(doc.IsObject()) << line;
    if (doc.HasMember("state")) continue;  // no progress documents asked for
    // A failure has the boolean false for "ok" and a success the string "true", so the type tells
    // them apart. An empty text stands for success here.
    error_of[doc["input"].GetString()] = doc["ok"].IsBool() ? doc["error"].GetString() : "";
  }
  ASSERT_EQ(error_of.size(), 3u) << r.out;
  EXPECT_EQ(error_of[good], "");
  EXPECT_TRUE(contains(error_of[small], "the video is 48x48")) << error_of[small];
  EXPECT_TRUE(contains(error_of[broken], broken + ": ")) << error_of[broken];
  EXPECT_TRUE(contains(r.err, "morvane: " + small + ": the video is 48x48")) << r.err;
  // The numbers in brackets are the file's place in the batch and the size of the batch.
  EXPECT_TRUE(contains(r.err, "[3/3] " + good + ": done: " + out + "/good-stabilized.mp4"))
      << r.err;
  EXPECT_TRUE(file_exists(out + "/good-stabilized.mp4"));
}

// A trailing slash or --output-dir makes a single input a batch: the output gets a made-up name,
// the document names its input and a summary ends the run. Otherwise -o gives the output file
// itself.
TEST_F(Cli, DashOIsAFileForOneInputAndADirectoryOtherwise) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
  const struct {
    std::vector<std::string> args;
    std::string written;
    bool batch;  // documents name their input, and a summary ends the run
  } cases[] = {
      {{"stabilize", clip, "-o", dir_.file("steady.mkv")}, dir_.file("steady.mkv"), false},
      {{"stabilize", clip, "--output=" + dir_.file("steady.mov")}, dir_.file("steady.mov"), false},
      {{"stabilize", clip, "-o", out + "/"}, out + "/clip-stabilized.mp4", true},
      {{"stabilize", clip, dir_.file("steady.ts")}, dir_.file("steady.ts"), false},
      {{"stabilize", clip, "--output-dir", out, "-y"}, out + "/clip-stabilized.mp4", true},
  };
  // The last case writes the same file as the third, which is why it has -y.
  for (const auto& c : cases) {
    const Result r = run_cli(dir_, c.args, private_tmp());
    ASSERT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
    EXPECT_TRUE(file_exists(c.written)) << c.written;
    EXPECT_EQ(r.out.rfind(c.batch ? "{\"input\":" : "{\"ok\":", 0), 0u) << r.out;
    EXPECT_EQ(contains(r.err, "1 done, 0 failed"), c.batch) << r.err;
  }
}

// Outputs in one directory must not overwrite each other. The second "clip" becomes clip-2, and
// since that name is then taken, the input called clip-2 becomes clip-2-2.
TEST_F(Cli, ABatchNamesEachOutputOnceAndLeavesWhatExists) {
  const MediaSpec small{.width = 128, .height = 72, .frames = 12, .camera = shaky_camera(2, 0.003)};
  mkdir(dir_.file("sub").c_str(), 0755);
  // Two inputs of one stem, and a third whose own name is the second's.
  const std::vector<std::string> clips = {make_clip("clip.mp4", small),
                                          make_clip("sub/clip.mov", small),
                                          make_clip("clip-2.mp4", small)};
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
  const std::string first = out + "/clip-stabilized.mkv", second = out + "/clip-2-stabilized.mkv",
                    third = out + "/clip-2-2-stabilized.mkv";
  // The file stands where the second input's output would go, so exactly one of the three has a
  // conflict.
  write_file(second, "an earlier result");
  // Given in capitals, the extension still appears in lower case in the names expected above.
  std::vector<std::string> args = {"stabilize", "-o", out, "--extension", "MKV"};
  args.insert(args.end(), clips.begin(), clips.end());

  // The existing output fails its file alone; the others go on.
  const Result r = run_cli(dir_, args, private_tmp());
  EXPECT_EQ(r.status, 1) << r.err;
  // The existing file keeps its content, while the other two inputs are rendered.
  EXPECT_EQ(read_file(second), "an earlier result");
  for (const std::string& made : {first, third}) {
    MediaInfo info;
    ASSERT_TRUE(read_media_info(made, &info)) << made;
    EXPECT_EQ(info.format, "matroska,webm");
  }
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_GE(err.size(), 2u) << r.err;
  EXPECT_TRUE(contains(r.err, "morvane: " + second + ": already exists\n")) << r.err;
  // The summary is the last line but one and gives the reason for the failed file again; the hint
  // follows it once for the whole batch.
  EXPECT_EQ(err[err.size() - 2],
            "2 done, 1 failed: " + clips[1] + " (" + second + ": already exists)");
  EXPECT_EQ(err.back(),
            "(-y replaces existing outputs, --skip-existing leaves them and skips their work)");

  // Run again: what exists is left, which is no failure.
  args.push_back("--skip-existing");
  const Result again = run_cli(dir_, args, private_tmp());
  EXPECT_EQ(again.status, 0) << again.err;
  // All three outputs exist by now: two from the first run and the old text file.
  EXPECT_EQ(lines_of(again.err).back(), "0 done, 3 skipped, 0 failed");
  EXPECT_EQ(read_file(second), "an earlier result");
  for (const std::string& line : lines_of(again.out)) {
    rapidjson::Document doc = parse_json(line);
    EXPECT_TRUE(doc["skipped"].GetBool()) << line;
  }

  // -y replaces it.
  args.push_back("-y");
  const Result replaced = run_cli(dir_, args, private_tmp());
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(lines_of(replaced.err).back(), "3 done, 0 failed");
  MediaInfo info;
  // Readable as a video now, so the old text is gone.
  EXPECT_TRUE(read_media_info(second, &info));
}

// Five clips and two jobs at a time: at the interrupt some are running and others may still wait.
// Each of them must end up either done or cancelled.
TEST_F(Cli, InterruptingABatchCancelsEveryJob) {
  std::vector<std::string> clips;
  for (int i = 0; i < 5; ++i)
    clips.push_back(make_clip(
        "long" + std::to_string(i) + ".mp4",
        MediaSpec{.width = 320, .height = 240, .frames = 150, .camera = shaky_camera(3, 0.004)}));
  const std::string out = dir_.file("out");
  mkdir(out.c_str(), 0755);
  std::vector<std::string> args = {"stabilize", "-j", "2", "-o", out, "--progress=json"};
  args.insert(args.end(), clips.begin(), clips.end());
  const Child child = spawn_cli(dir_, args, private_tmp());
  ASSERT_GT(child.pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool rendering = false;
  // waitpid gives 0 while the command runs. If it ended too early, the loop stops with rendering
  // still false and the test fails below.
  while (!rendering && std::chrono::steady_clock::now() < deadline &&
         waitpid(child.pid, nullptr, WNOHANG) == 0) {
    // The JSON progress goes to stdout. The text matches a frame count that starts with 1, so at
    // least one frame of some render has been written.
    rendering = contains(read_file(child.out_path), "\"pass\":\"transform\",\"frames_done\":1");
    if (!rendering) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(rendering) << read_file(child.out_path);
  kill(child.pid, SIGINT);
  const Result r = wait_cli(child);
  EXPECT_EQ(r.status, 130) << r.err;
  // What got done, and what not, in the last line.
  EXPECT_TRUE(
      std::regex_match(lines_of(r.err).back(), std::regex("\\d+ done, [1-5] cancelled, 0 failed")))
      << r.err;
  // Maps each input to whether it was done. Progress documents have no "ok" and are passed over; a
  // result with the string "true" counts as done, one with the boolean false as not.
  std::map<std::string, bool> done_of;
  for (const std::string& line : lines_of(r.out)) {
    rapidjson::Document doc = parse_json(line);
    if (doc.HasMember("ok")) done_of[doc["input"].GetString()] = !doc["ok"].IsBool();
  }
  // A file whose job had not even begun gets a result document as well.
  EXPECT_EQ(done_of.size(), clips.size()) << r.out;
  // A file that was done before the interrupt stays; nothing else is left.
  for (const std::string& clip : clips) {
    const std::string stem = clip.substr(clip.rfind('/') + 1, clip.size() - clip.rfind('/') - 5);
    // The output exists exactly when the document says that the file was done.
    EXPECT_EQ(file_exists(out + "/" + stem + "-stabilized.mp4"), done_of[clip]) << clip;
  }
  DIR* d = opendir(out.c_str());
  ASSERT_TRUE(d);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  int done = 0;
  for (const auto& [clip, finished] : done_of) done += finished;
  // As many visible files as finished inputs, so there is none besides those outputs.
  EXPECT_EQ(entries, done);
  EXPECT_EQ(leftover_temporaries(tmpdir_), std::vector<std::string>{});
}

}  // namespace
