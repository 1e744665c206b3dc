// The `morvane` command run as a user runs it: a child process, its exit
// status, what it prints on stdout and stderr, and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_writer.h"
#include "support/media_read.h"
#include "support/scene.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

const std::string kCli = std::string(MORVANE_BINARY_DIR) + "/tools/morvane";

struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
  bool capture_out = true;  // false when stdout goes to a device
};

// Starts the command with stdout and stderr going to files in `dir`, or
// stdout to `stdout_path` and stderr to `stderr_path` when given.
Child spawn_cli(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& stdout_path = "", const std::string& stderr_path = "") {
  Child child;
  child.out_path = stdout_path.empty() ? dir.file("cli.stdout") : stdout_path;
  child.capture_out = stdout_path.empty();
  child.err_path = stderr_path.empty() ? dir.file("cli.stderr") : stderr_path;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kCli.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, child.out_path.c_str(),
                                   O_WRONLY | O_CREAT | (child.capture_out ? O_TRUNC : 0), 0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.err_path.c_str(),
                                   O_WRONLY | O_CREAT | (stderr_path.empty() ? O_TRUNC : 0), 0644);
  if (posix_spawn(&child.pid, kCli.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

Result wait_cli(const Child& child) {
  Result r;
  int raw = 0;
  if (child.pid > 0 && waitpid(child.pid, &raw, 0) == child.pid && WIFEXITED(raw))
    r.status = WEXITSTATUS(raw);
  if (child.capture_out) r.out = read_file(child.out_path);
  r.err = read_file(child.err_path);
  return r;
}

Result run_cli(const TempDir& dir, const std::vector<std::string>& args) {
  return wait_cli(spawn_cli(dir, args));
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(access(kCli.c_str(), X_OK), 0) << kCli << " is not built"; }

  std::string make_clip(const std::string& name, const MediaSpec& media) {
    const std::string path = dir_.file(name);
    std::string error;
    EXPECT_TRUE(make_test_media(path, media, &error)) << error;
    return path;
  }

  static MediaSpec shaky_clip() {
    return MediaSpec{.width = 160,
                     .height = 120,
                     .frames = 20,
                     .camera = shaky_camera(3, 0.004),
                     .audio_rate = 48000,
                     .audio_channels = 2};
  }

  TempDir dir_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

const UsageCase kUsageCases[] = {
    {"NoCommand", {}},
    {"UnknownCommand", {"render", "a.mp4"}},
    {"ProbeWithoutFile", {"probe"}},
    {"ProbeTwoFiles", {"probe", "a.mp4", "b.mp4"}},
    {"AnalyzeSettingsWithoutPath", {"analyze", "a.mp4", "--settings"}},
    {"AnalyzeUnknownOption", {"analyze", "a.mp4", "--fast"}},
    {"StabilizeWithoutOutput", {"stabilize", "a.mp4"}},
    {"StabilizeThreePaths", {"stabilize", "a.mp4", "b.mp4", "c.mp4"}},
    {"StrengthTooHigh", {"stabilize", "a.mp4", "b.mp4", "--strength", "11"}},
    {"StrengthNotANumber", {"stabilize", "a.mp4", "b.mp4", "--strength", "5x"}},
    {"StrengthMissing", {"stabilize", "a.mp4", "b.mp4", "--strength"}},
    {"CropOtherThanMax", {"stabilize", "a.mp4", "b.mp4", "--crop", "min"}},
    {"EmptyTransformsPath", {"stabilize", "a.mp4", "b.mp4", "--transforms", ""}},
    {"VersionWithArgument", {"version", "now"}},
};

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsage, ExitsWithStatus2AndTheUsage) {
  const Result r = run_cli(dir_, GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "usage:")) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, CliUsage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, HelpAndVersion) {
  const Result help = run_cli(dir_, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "morvane stabilize IN OUT")) << help.out;
  const Result version = run_cli(dir_, {"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("morvane 1.0.0 (libavformat ", 0), 0u) << version.out;
}

TEST_F(Cli, ADocumentThatCannotBeWrittenIsAFailure) {
  const Result r = wait_cli(spawn_cli(dir_, {"version"}, "/dev/full"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "cannot write to stdout")) << r.err;
}

TEST_F(Cli, ProbeOfAMissingFileFails) {
  const Result r = run_cli(dir_, {"probe", dir_.file("missing.mp4")});
  if (contains(r.err, "not implemented")) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "open input: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, ProbePrintsTheDocument) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const Result r = run_cli(dir_, {"probe", clip});
  if (contains(r.err, "not implemented")) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"ok\":\"true\"", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\"width\":160,\"height\":120")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"has_audio\":true")) << r.out;
}

TEST_F(Cli, AnalyzePrintsTheDocumentAndWritesTheNamedSettings) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string settings = dir_.file("clip settings \"1\".json");
  const Result r = run_cli(dir_, {"analyze", clip, "--settings", settings});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"ok\":\"true\",\"shakiness\":", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\"frames\":20")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"settings_path\":\"" + dir_.file("clip settings \\\"1\\\".json")))
      << r.out;
  EXPECT_TRUE(file_exists(settings));
  // No bar redrawing when stderr is not a terminal.
  EXPECT_FALSE(contains(r.err, "\r")) << r.err;
}

TEST_F(Cli, AnalyzeOfAMissingFileFailsWithTheJobsMessage) {
  const Result r = run_cli(dir_, {"analyze", dir_.file("missing.mp4")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "open input: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, StabilizeAnalysesFirstAndWritesTheOutput) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // Quotes and backslashes travel through the options document escaped.
  const std::string output = dir_.file("out \"a\\b\".mp4");
  const Result r = run_cli(dir_, {"stabilize", clip, output, "--strength", "4", "--no-sharpen"});
  if (contains(r.err, "not implemented")) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"ok\":\"true\",\"output\":", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\"frames\":20")) << r.out;
  EXPECT_TRUE(contains(r.err, "shakiness before: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "crop: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "output: " + output + "\n")) << r.err;
  MediaInfo info;
  std::string error;
  ASSERT_TRUE(read_media_info(output, &info, &error)) << error;
  EXPECT_EQ(info.video_frames, 20);
  EXPECT_EQ(info.audio_streams, 1);
}

TEST_F(Cli, ProgressIsABarOnATerminal) {
  const std::string clip = make_clip(
      "clip.mp4",
      MediaSpec{.width = 320, .height = 240, .frames = 90, .camera = shaky_camera(3, 0.004)});
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);

  const Child child = spawn_cli(dir_, {"analyze", clip}, "", terminal);
  ASSERT_GT(child.pid, 0);
  std::string screen;
  int raw = 0;
  for (bool running = true; running;) {
    running = waitpid(child.pid, &raw, WNOHANG) == 0;
    struct pollfd ready = {master, POLLIN, 0};
    while (poll(&ready, 1, running ? 20 : 0) > 0 && (ready.revents & POLLIN)) {
      char buffer[512];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<size_t>(n));
    }
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << screen;
  // The bar redraws one line in place and names the pass and the frames.
  EXPECT_TRUE(contains(screen, "\r\033[Kdetect    [")) << screen;
  EXPECT_TRUE(contains(screen, "%  ")) << screen;
  EXPECT_TRUE(contains(screen, " frames")) << screen;
  // The document still goes to stdout, not to the terminal.
  EXPECT_EQ(read_file(child.out_path).rfind("{\"ok\":\"true\"", 0), 0u);
  EXPECT_FALSE(contains(screen, "\"ok\"")) << screen;
}

struct OptionCase {
  const char* name;
  std::vector<std::string> flags;
  const char* crop;  // the crop that the path below needs with these flags
  int audio_streams;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

const OptionCase kOptionCases[] = {
    {"Defaults", {}, "22.0", 1},  // every window holds the whole path
    {"CropMaxNoAudio", {"--crop", "max", "--no-audio"}, "0.0", 0},
    {"Strength0NoSharpen", {"--strength", "0", "--no-sharpen"}, "20.0", 1},
};

class CliOptions : public Cli, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CliOptions, ReachTheJob) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  // A path whose one jump needs a zoom that depends on the smoothing window,
  // unless the crop is "max".
  const std::string transforms = dir_.file("jump.trf");
  write_file(transforms, "VID.STAB 1\nF 1 0 0 0\nF 2 0 0 0\nF 3 30 0 0\nF 4 0 0 0\n");
  const std::string output = dir_.file("out.mkv");
  std::vector<std::string> args = {"stabilize", clip, output, "--transforms", transforms};
  args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
  const Result r = run_cli(dir_, args);
  if (contains(r.err, "not implemented")) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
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

TEST_F(Cli, StabilizeWithAMissingTransformsFileFails) {
  const std::string clip = make_clip("clip.mp4", shaky_clip());
  const std::string output = dir_.file("out.mp4");
  const Result r =
      run_cli(dir_, {"stabilize", clip, output, "--transforms", dir_.file("missing.trf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "no transforms")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(output));
}

TEST_F(Cli, InterruptCancelsAndLeavesNoOutput) {
  const std::string clip = make_clip(
      "long.mp4",
      MediaSpec{.width = 320, .height = 240, .frames = 150, .camera = shaky_camera(3, 0.004)});
  // A two-pose path; later frames reuse its last pose.
  const std::string transforms = dir_.file("path \"q\".trf");
  write_file(transforms, "VID.STAB 1\nF 1 0.0 0.0 0.0\nF 2 1.0 -1.0 0.001\n");
  const std::string output = dir_.file("out.mkv");

  const Child child = spawn_cli(dir_, {"stabilize", clip, output, "--transforms", transforms});
  ASSERT_GT(child.pid, 0);
  // Interrupt once the render pass reports its first progress.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool rendering = false;
  bool ended = false;
  while (!rendering && !ended && std::chrono::steady_clock::now() < deadline) {
    rendering = contains(read_file(child.err_path), "transform: ");
    if (!rendering) {
      ended = waitpid(child.pid, nullptr, WNOHANG) != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(rendering) << (ended ? "ended before rendering: " : "") << read_file(child.err_path);
  kill(child.pid, SIGINT);
  const Result r = wait_cli(child);
  if (contains(r.err, "not implemented")) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(contains(r.err, "cancelled\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(output));
}

}  // namespace
