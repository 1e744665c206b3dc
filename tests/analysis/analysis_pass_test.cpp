// Analysis jobs end to end on generated clips: outcome, camera path,
// scores, both files, the registry and progress.
#include "analysis/analysis_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/scores.h"
#include "analysis/testing.h"
#include "jobs/registry.h"
#include "jobs/session.h"
#include "jobs/temp_names.h"
#include "jobs/testing.h"
#include "morvane.h"
#include "support/clip_writer.h"
#include "support/job_harness.h"
#include "support/shared_dir.h"
#include "support/temp_dir.h"

namespace {

// A pose line as the file holds it, with the confidence and the state of
// the step into it.
struct Pose {
  double x, y, angle, confidence;
  std::string state;
};

// The "F" lines of a transforms file, in order.
std::vector<Pose> read_poses(const std::string& path) {
  std::vector<Pose> poses;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    int n;
    Pose p;
    char state[16];
    if (sscanf(line.c_str(), "F %d %lf %lf %lf %lf %15s", &n, &p.x, &p.y, &p.angle, &p.confidence,
               state) == 6) {
      p.state = state;
      poses.push_back(p);
    }
  }
  return poses;
}

std::string nth_line(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 0; i < n && start != std::string::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  return text.substr(start, text.find('\n', start) - start);
}

// The raw text of a member of a flat JSON document: a number, or a string
// with its quotes (the tests' paths hold no commas or braces).
std::string member(const std::string& doc, const std::string& key) {
  size_t at = doc.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  return doc.substr(at, doc.find_first_of(",}", at) - at);
}

// The clip most cases need: 96 x 64 H.264 with a few frames.
MediaSpec small_clip(int frames, std::function<ScenePose(int)> camera = {}) {
  return {.width = 96, .height = 64, .frames = frames, .camera = std::move(camera)};
}

class AnalysisPass : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& f : generated_) remove(f.c_str());
  }

  std::string clip(const std::string& name, const MediaSpec& media) {
    std::string path = dir_.file(name);
    std::string error;
    EXPECT_TRUE(make_test_media(path, media, &error)) << error;
    return path;
  }

  // Starts a job through the public call; with cancel_first the slot is
  // claimed and filled by hand so the flag is set before the worker runs.
  Session* start(const std::string& input, const std::string& settings = "",
                 bool cancel_first = false) {
    const int job =
        cancel_first
            ? start_job("analyze", analyze_thread, {.input = input, .cancel_first = true})
            : morvane_analyze_start(input.c_str(), settings.empty() ? nullptr : settings.c_str());
    return started(job);
  }

  // The slot of a started job, whose files the test removes at its end.
  Session* started(int job) {
    Session* s = session_of(job);
    if (!s) {
      ADD_FAILURE() << "no job: " << morvane_last_error();
      static Session none{};
      return &none;
    }
    generated_.push_back(s->transforms_path);
    generated_.push_back(s->tmp_settings_path);
    return s;
  }

  static int id(const Session* s) { return session_id(s); }

  static int wait(Session* s) { return wait_ended(id(s)); }

  Session* run(const std::string& input, const std::string& settings = "") {
    Session* s = start(input, settings);
    wait(s);
    return s;
  }

  static void release(Session* s) { morvane_free(id(s)); }

  TempDir dir_;
  std::vector<std::string> generated_;
};

struct OutcomeCase {
  const char* name;
  int width, height, frames;
  bool video;
  int state;
  const char* error;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class AnalysisOutcome : public AnalysisPass, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AnalysisOutcome, EndsAsExpected) {
  const OutcomeCase& c = GetParam();
  const MediaSpec media{.width = c.width,
                        .height = c.height,
                        .frames = c.frames,
                        .video_codec = "ffv1",  // odd sizes too
                        .video = c.video,
                        .audio_rate = c.video ? 0 : 44100,
                        .audio_channels = c.video ? 0 : 1};
  std::string input = clip(c.video ? "in.mkv" : "in.m4a", media);
  Session* s = run(input);
  EXPECT_EQ(session_state(s), c.state);
  EXPECT_STREQ(s->error, c.error);
  if (c.state == JOB_DONE) {
    EXPECT_EQ(s->frames, c.frames);
    EXPECT_TRUE(file_exists(s->transforms_path));
  } else {
    EXPECT_FALSE(file_exists(s->transforms_path));
    EXPECT_FALSE(file_exists(s->tmp_settings_path));
  }
  release(s);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, AnalysisOutcome,
    ::testing::Values(
        OutcomeCase{"SmallestSize", 64, 64, 6, true, JOB_DONE, ""},
        OutcomeCase{"TooShort", 64, 63, 6, true, JOB_FAILED, "video too small to stabilize"},
        OutcomeCase{"TooNarrow", 62, 64, 6, true, JOB_FAILED, "video too small to stabilize"},
        OutcomeCase{"OneFrame", 96, 64, 1, true, JOB_FAILED, "no frames decoded"},
        OutcomeCase{"AudioOnly", 96, 64, 1, false, JOB_FAILED, "no video stream"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pair's motion is on the path as well as in the scores: pose 1
// is pose 0 plus that motion. Lossless, since a lossy encoder at this size
// turns the small rotation into whole-pixel block moves.
TEST_F(AnalysisPass, TwoFramesKeepTheFirstPairsMotion) {
  const MediaSpec media{.width = 96,
                        .height = 64,
                        .frames = 2,
                        .video_codec = "ffv1",
                        .camera = panning_camera(3, 2, 0.01)};
  Session* s = run(clip("two.mkv", media));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  std::vector<Pose> poses = read_poses(s->transforms_path);
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].x, 0);
  EXPECT_EQ(poses[0].y, 0);
  EXPECT_EQ(poses[0].angle, 0);
  EXPECT_NEAR(poses[1].x, 3, 0.05);
  EXPECT_NEAR(poses[1].y, 2, 0.05);
  EXPECT_NEAR(poses[1].angle, 0.01, 0.002);  // half a pixel at the corners of 96 x 64
  EXPECT_GT(s->shakiness, 0);
  EXPECT_GT(s->max_shift_px, 0);
  release(s);
}

struct MotionCase {
  const char* name;
  int width, height;
  double dx, dy, dangle;  // camera motion per frame
  double shift_tolerance, angle_tolerance;
};

void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class AnalysisMotion : public AnalysisPass, public ::testing::WithParamInterface<MotionCase> {};

// Pose 0 is zero; every later pose adds the camera's motion between
// consecutive frames, in full-resolution pixels.
TEST_P(AnalysisMotion, PathFollowsTheCamera) {
  const MotionCase& c = GetParam();
  const MediaSpec media{.width = c.width,
                        .height = c.height,
                        .frames = 12,
                        .video_codec = "ffv1",
                        .camera = panning_camera(c.dx, c.dy, c.dangle)};
  Session* s = run(clip("pan.mkv", media));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  std::vector<Pose> poses = read_poses(s->transforms_path);
  ASSERT_EQ(static_cast<int>(poses.size()), media.frames);
  EXPECT_EQ(s->frames, media.frames);
  EXPECT_EQ(poses[0].x, 0);
  EXPECT_EQ(poses[0].y, 0);
  EXPECT_EQ(poses[0].angle, 0);
  for (int k = 1; k < media.frames; ++k) {
    SCOPED_TRACE(k);
    double dx = poses[k].x - poses[k - 1].x;
    double dy = poses[k].y - poses[k - 1].y;
    double da = poses[k].angle - poses[k - 1].angle;
    // The step as the camera of frame k - 1 sees it, turned by its angle.
    const double turned = c.dangle * (k - 1);
    EXPECT_NEAR(dx, std::cos(turned) * c.dx + std::sin(turned) * c.dy, c.shift_tolerance);
    EXPECT_NEAR(dy, std::cos(turned) * c.dy - std::sin(turned) * c.dx, c.shift_tolerance);
    EXPECT_NEAR(da, c.dangle, c.angle_tolerance);
    EXPECT_EQ(poses[k].state, "measured");
  }
  // A steady pan is no shake.
  EXPECT_LT(s->shakiness, 0.01);
  release(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, AnalysisMotion,
    ::testing::Values(
        // Working pictures at the full size.
        MotionCase{"PanAndRotation", 384, 256, 2, -1, 0.01, 0.05, 0.0003},
        // 64 x 64 is analysed on 256 x 256 pictures, four working pixels per pixel.
        MotionCase{"SmallestSizeScaledUp", 64, 64, 1, 0, 0, 0.05, 0.0003},
        // Half-size working pictures: each working pixel is two pixels.
        MotionCase{"ScaledDown", 768, 512, 4, 2, 0, 0.05, 0.0003}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest shift is the longest block offset in full-resolution pixels.
// A block that cannot follow the motion (its displaced block would leave
// the picture) may settle anywhere, so every block here can: the motion is
// sideways, and 340 x 256 working pictures leave 20 columns beside the last
// block column.
TEST_F(AnalysisPass, LargestShiftIsTheLongestBlockOffset) {
  constexpr double kScale = 640.0 / 340.0;  // pixels per working pixel
  const MediaSpec media{.width = 640,
                        .height = 480,
                        .frames = 4,
                        .video_codec = "ffv1",
                        .camera = panning_camera(4 * kScale, 0)};  // 4 working pixels per frame
  Session* s = run(clip("shift.mkv", media));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  EXPECT_NEAR(s->max_shift_px, 4 * kScale, 0.5);
  release(s);
}

// Formats other than 8-bit 4:2:0 are scaled from what they really are and
// give the path of their 4:2:0 twin.
struct FormatCase {
  const char* name;
  const char* pix_fmt;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class AnalysisFormat : public AnalysisPass, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(AnalysisFormat, MatchesTheFourTwoZeroTwin) {
  MediaSpec media{.width = 320,
                  .height = 240,
                  .frames = 10,
                  .video_codec = "ffv1",
                  .camera = panning_camera(2, 1, 0.006)};
  Session* reference = run(clip("ref.mkv", media));
  ASSERT_EQ(session_state(reference), JOB_DONE) << reference->error;
  std::vector<Pose> expected = read_poses(reference->transforms_path);

  media.pix_fmt = GetParam().pix_fmt;
  Session* s = run(clip("twin.mkv", media));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  std::vector<Pose> poses = read_poses(s->transforms_path);
  ASSERT_EQ(poses.size(), expected.size());
  for (size_t k = 0; k < poses.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(poses[k].x, expected[k].x, 1.0);
    EXPECT_NEAR(poses[k].y, expected[k].y, 1.0);
    EXPECT_NEAR(poses[k].angle, expected[k].angle, 0.003);
  }
  EXPECT_NEAR(s->shakiness, reference->shakiness, 0.05);
  release(s);
  release(reference);
}

INSTANTIATE_TEST_SUITE_P(Formats, AnalysisFormat,
                         ::testing::Values(FormatCase{"Yuv444", "yuv444p"},
                                           FormatCase{"Rgb", "bgr0"},
                                           FormatCase{"TenBit", "yuv420p10le"},
                                           FormatCase{"Gray", "gray"}),
                         [](const auto& info) { return std::string(info.param.name); });

// FFmpeg's threads (decoder and scaler) change the speed, never the path.
TEST_F(AnalysisPass, ThreadingGivesTheSamePath) {
  std::string input =
      clip("in.mp4", {.width = 640, .height = 360, .frames = 16, .camera = shaky_camera(4, 0.005)});
  Session* automatic = run(input);
  Session* single = started(
      start_job("analyze", [](Session* s) { analyze_with_threads(s, 1); }, {.input = input}));
  ASSERT_EQ(wait(single), JOB_DONE) << single->error;
  ASSERT_EQ(session_state(automatic), JOB_DONE) << automatic->error;
  EXPECT_EQ(read_file(single->transforms_path), read_file(automatic->transforms_path));
  EXPECT_EQ(single->shakiness, automatic->shakiness);
  EXPECT_EQ(single->max_shift_px, automatic->max_shift_px);
  release(single);
  release(automatic);
}

// A stream whose pictures change size midway: every frame is scaled from
// its own size to the same working picture.
TEST_F(AnalysisPass, SizeChangeMidStream) {
  std::string large = clip(
      "large.h264", {.width = 320, .height = 240, .frames = 8, .camera = panning_camera(2, 0)});
  // Half the size: the same working picture, so one pixel here moves as far
  // as two pixels of the first part.
  std::string small = clip(
      "small.h264", {.width = 160, .height = 120, .frames = 8, .camera = panning_camera(1, 0)});
  std::string joined = dir_.file("joined.h264");
  write_file(joined, read_file(large) + read_file(small));

  Session* s = run(joined);
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  std::vector<Pose> poses = read_poses(s->transforms_path);
  ASSERT_EQ(poses.size(), 16u);
  // Pose k carries the motion from frame k - 1 to k; frame 8 starts the
  // second part, whose view differs, so pair (7, 8) is skipped.
  for (int k = 1; k < 16; ++k) {
    if (k == 8) continue;
    SCOPED_TRACE(k);
    EXPECT_NEAR(poses[k].x - poses[k - 1].x, 2.0, 0.5);
    EXPECT_NEAR(poses[k].y - poses[k - 1].y, 0.0, 0.5);
  }
  release(s);
}

// Both files agree with the job's results; the settings file goes to the
// caller's path when one is named, else to the generated one.
TEST_F(AnalysisPass, FilesMatchTheResults) {
  std::string input =
      clip("in.mp4", {.width = 160, .height = 120, .frames = 8, .camera = shaky_camera(2, 0.004)});

  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    std::string caller_settings = named ? dir_.file("mine.json") : "";
    Session* s = run(input, caller_settings);
    ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
    std::string target = named ? caller_settings : s->tmp_settings_path;
    EXPECT_EQ(file_exists(s->tmp_settings_path), !named);

    char expected[4096];
    snprintf(expected, sizeof expected,
             "{\n"
             "  \"engine\": \"tindrel-morvane\",\n"
             "  \"version\": \"1.0.0\",\n"
             "  \"input\": \"%s\",\n"
             "  \"width\": 160,\n"
             "  \"height\": 120,\n"
             "  \"fps\": 30.000,\n"
             "  \"frames\": 8,\n"
             "  \"shakiness\": %.4f,\n"
             "  \"max_shift_px\": %.2f,\n"
             "  \"transforms\": \"%s\",\n"
             "  \"suggested_strength\": %d\n"
             "}\n",
             input.c_str(), s->shakiness, s->max_shift_px, s->transforms_path,
             suggested_strength(s->shakiness));
    EXPECT_EQ(read_file(target), expected);

    std::string transforms = read_file(s->transforms_path);
    EXPECT_EQ(nth_line(transforms, 2),
              "# absolute camera path: x y pixels, rot radians (full res 160x120 @ 30.000 fps)");
    EXPECT_EQ(read_poses(s->transforms_path).size(), 8u);

    std::string result = morvane_result(id(s));
    EXPECT_EQ(member(result, "frames"), "8");
    EXPECT_NEAR(std::stod(member(result, "shakiness")), s->shakiness, 0.0005);
    EXPECT_NEAR(std::stod(member(result, "max_shift_px")), s->max_shift_px, 0.005);
    EXPECT_EQ(member(result, "suggested_strength"),
              std::to_string(suggested_strength(s->shakiness)));
    EXPECT_EQ(member(result, "transforms_path"), "\"" + std::string(s->transforms_path) + "\"");
    EXPECT_EQ(member(result, "settings_path"), "\"" + target + "\"");

    char registered[kPathSize];
    ASSERT_TRUE(registry_find(input.c_str(), registered));
    EXPECT_STREQ(registered, s->transforms_path);
    release(s);
    EXPECT_TRUE(file_exists(target));  // a finished analysis keeps its files
  }
}

TEST_F(AnalysisPass, MissingFrameRateMeansThirty) {
  Session* s =
      run(clip("norate.nut",
               {.width = 96, .height = 64, .frames = 4, .fps_num = 24, .unset_frame_rate = true}));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  EXPECT_NE(read_file(s->transforms_path).find("@ 30.000 fps)"), std::string::npos);
  EXPECT_NE(read_file(s->tmp_settings_path).find("\"fps\": 30.000,"), std::string::npos);
  release(s);
}

// A settings file that cannot be written fails the job after the
// transforms file was written; nothing is registered.
TEST_F(AnalysisPass, UnwritableSettingsFailTheJob) {
  std::string input = clip("in.mp4", small_clip(3));
  for (std::string target : {dir_.file("missing/settings.json"), std::string("/dev/full")}) {
    SCOPED_TRACE(target);
    Session* s = run(input, target);
    EXPECT_EQ(session_state(s), JOB_FAILED);
    EXPECT_EQ(std::string(s->error), "cannot write settings " + target);
    EXPECT_TRUE(file_exists(s->transforms_path));
    EXPECT_EQ(s->frames, 3);  // results are stored before the files are written
    char registered[kPathSize];
    EXPECT_FALSE(registry_find(input.c_str(), registered));
    release(s);
  }
}

// A settings path that names the input, under any spelling or through a
// link, fails the job before anything is written: the video stays whole.
TEST_F(AnalysisPass, ASettingsFileThatIsTheInputFailsAndLeavesTheInputWhole) {
  const std::string input = clip("in.mp4", small_clip(3));
  const std::string before = read_file(input);
  ASSERT_EQ(symlink(input.c_str(), dir_.file("link.mp4").c_str()), 0);
  ASSERT_EQ(link(input.c_str(), dir_.file("hard.mp4").c_str()), 0);
  for (const std::string& settings :
       {input, dir_.path() + "/./in.mp4", dir_.file("link.mp4"), dir_.file("hard.mp4")}) {
    SCOPED_TRACE(settings);
    Session* s = run(input, settings);
    EXPECT_EQ(session_state(s), JOB_FAILED);
    EXPECT_EQ(std::string(s->error), "settings file is the input file");
    EXPECT_FALSE(file_exists(s->transforms_path));
    release(s);
    EXPECT_EQ(read_file(input), before);
  }
}

// A settings path is followed through links as an output is: not through
// another user's link in a shared directory, nor through one to nothing.
TEST_F(AnalysisPass, SettingsLinksThatAreNotFollowedFailTheJob) {
  const std::string input = clip("in.mp4", small_clip(3));
  TempDir mine;
  const std::string secret = mine.file("secret");
  write_file(secret, "root only");
  SharedDir shared;
  ASSERT_EQ(symlink(mine.file("new.json").c_str(), shared.file("dangling.json").c_str()), 0);
  const bool planted = can_plant_links() && plant_link(secret, shared.file("s.json"), kOtherUser);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"dangling.json", "a link to nothing"},
      {"s.json", "a link of another user in a shared directory"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "s.json" && !planted) continue;  // not root: no foreign link
    SCOPED_TRACE(c.name);
    const std::string settings = shared.file(c.name);
    Session* s = run(input, settings);
    EXPECT_EQ(session_state(s), JOB_FAILED);
    // A settings message is cut at 127 bytes, which a long build path reaches.
    EXPECT_EQ(std::string(s->error),
              ("cannot write settings " + settings + ": " + c.reason).substr(0, 127));
    release(s);
  }
  EXPECT_EQ(read_file(secret), "root only");
  EXPECT_FALSE(file_exists(mine.file("new.json")));
}

// The names the next job will take: one more than a scratch record's.
struct NextNames {
  std::string transforms, settings;
};
NextNames next_names() {
  Session scratch{};
  gen_tmp_paths(scratch.transforms_path, scratch.tmp_settings_path);
  auto bump = [](std::string path, const std::string& ending) {
    const size_t stop = path.size() - ending.size();
    const size_t start = path.rfind('_', stop - 1) + 1;
    const int n = std::stoi(path.substr(start, stop - start));
    return path.replace(start, stop - start, std::to_string(n + 1));
  };
  return {bump(scratch.transforms_path, ".trf"), bump(scratch.tmp_settings_path, "_settings.json")};
}

// Whatever stands at a generated name, the job neither follows it, nor
// writes into it, nor removes it: it fails with the write message.
TEST_F(AnalysisPass, AnythingAtTheGeneratedNamesFailsTheJobAndStays) {
  std::string input = clip("in.mp4", small_clip(3));
  std::string victim = dir_.file("victim");
  const struct {
    const char* name;
    bool at_settings;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"link", false,
       [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
      {"hard link", false,
       [&](const std::string& at) { ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); }},
      {"file", false, [](const std::string& at) { write_file(at, "someone's"); }},
      {"directory", false, [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
      {"file at the settings name", true,
       [](const std::string& at) { write_file(at, "someone's"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "keep");
    const NextNames names = next_names();
    const std::string planted = c.at_settings ? names.settings : names.transforms;
    c.plant(planted);
    struct stat before;
    ASSERT_EQ(lstat(planted.c_str(), &before), 0);

    Session* s = run(input);
    ASSERT_EQ(s->transforms_path, names.transforms);
    EXPECT_EQ(session_state(s), JOB_FAILED);
    EXPECT_EQ(std::string(s->error),
              (c.at_settings ? "cannot write settings " : "cannot write transforms ") + planted);
    release(s);
    struct stat after;
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_file(victim), "keep");
    if (c.at_settings) {
      EXPECT_EQ(read_file(planted), "someone's");
      EXPECT_FALSE(file_exists(names.transforms));  // its own file is removed
    }
    if (S_ISDIR(after.st_mode))
      rmdir(planted.c_str());
    else
      remove(planted.c_str());
  }
}

TEST_F(AnalysisPass, GeneratedFilesAreTheUsersAlone) {
  Session* s = run(clip("in.mp4", small_clip(3)));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  for (const char* path : {s->transforms_path, s->tmp_settings_path}) {
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  release(s);
}

TEST_F(AnalysisPass, CancelBeforeDecodingWritesNothing) {
  Session* s = start(clip("in.mp4", small_clip(4)), "", /*cancel_first=*/true);
  EXPECT_EQ(wait(s), JOB_CANCELLED);
  EXPECT_STREQ(s->error, "");
  EXPECT_EQ(s->frames_done.load(), 0);
  EXPECT_FALSE(file_exists(s->transforms_path));
  EXPECT_FALSE(file_exists(s->tmp_settings_path));
  release(s);
}

TEST_F(AnalysisPass, CancelWhileDecodingStopsSoon) {
  const MediaSpec media{.width = 320, .height = 240, .frames = 300};
  std::string input = clip("long.mp4", media);
  Session* s = start(input);
  while (session_state(s) == JOB_RUNNING && s->frames_done.load() < 2)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  morvane_cancel(id(s));
  EXPECT_EQ(wait(s), JOB_CANCELLED);
  EXPECT_STREQ(s->error, "");
  EXPECT_LT(s->frames_done.load(), media.frames - 1);
  EXPECT_FALSE(file_exists(s->transforms_path));
  EXPECT_FALSE(file_exists(s->tmp_settings_path));
  char registered[kPathSize];
  EXPECT_FALSE(registry_find(input.c_str(), registered));
  release(s);
}

// Progress as a host sees it: the estimate once, frames counting up, and a
// percentage that never reaches 100.
TEST_F(AnalysisPass, ProgressStaysBelowOneHundred) {
  const MediaSpec media{.width = 320, .height = 240, .frames = 40};
  Session* s = start(clip("in.mp4", media));
  int last_done = 0;
  bool saw_progress = false;
  while (session_state(s) == JOB_RUNNING) {
    int total = s->frames_total.load();
    int done = s->frames_done.load();
    int percent = s->percent.load();
    EXPECT_LE(percent, 99);
    EXPECT_GE(percent, 0);
    EXPECT_GE(done, last_done);
    if (done > 0) {
      saw_progress = true;
      EXPECT_GE(total, media.frames);
      EXPECT_LE(total, media.frames + 3);
    }
    last_done = done;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  EXPECT_TRUE(saw_progress);
  // The drain adds poses without progress, so the last values are the loop's.
  int done = s->frames_done.load();
  EXPECT_LE(done, media.frames - 1);
  EXPECT_EQ(s->percent.load(), std::min(99, 100 * done / s->frames_total.load()));
  EXPECT_EQ(s->frames, media.frames);
  EXPECT_EQ(s->pass.load(), 0);
  release(s);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- hard footage

// Footage that block matching gets wrong when every block votes: each clip
// made here, with what its analysis must make of it.
struct Footage {
  const char* name;
  MediaSpec media;
  // Checks the analysed path (poses as the file holds them).
  void (*check)(const std::vector<Pose>& poses);
};

void PrintTo(const Footage& f, std::ostream* os) { *os << f.name; }

// A still camera: every step under half a pixel, and no path that grows.
void still(const std::vector<Pose>& poses) {
  for (size_t k = 1; k < poses.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(std::hypot(poses[k].x - poses[k - 1].x, poses[k].y - poses[k - 1].y), 0.5);
    EXPECT_LT(std::hypot(poses[k].x, poses[k].y), 1.0);
    EXPECT_LT(std::fabs(poses[k].angle), 0.001);
  }
}

// The steps of the pairs that were measured, most of them, and what the
// others were.
void expect_steps(const std::vector<Pose>& poses, double dx, double dy, double tolerance) {
  int measured = 0;
  for (size_t k = 1; k < poses.size(); ++k) {
    if (poses[k].state != "measured") continue;
    SCOPED_TRACE(k);
    EXPECT_NEAR(poses[k].x - poses[k - 1].x, dx, tolerance);
    EXPECT_NEAR(poses[k].y - poses[k - 1].y, dy, tolerance);
    ++measured;
  }
  EXPECT_GE(measured, static_cast<int>(poses.size()) * 3 / 4);
}

// Exactly the pairs at `cuts` are cuts, and they add no motion.
void expect_cuts(const std::vector<Pose>& poses, std::vector<size_t> cuts) {
  for (size_t k = 1; k < poses.size(); ++k) {
    SCOPED_TRACE(k);
    const bool cut = std::find(cuts.begin(), cuts.end(), k) != cuts.end();
    EXPECT_EQ(poses[k].state == "cut", cut);
    if (cut) {
      EXPECT_EQ(poses[k].x, poses[k - 1].x);
      EXPECT_EQ(poses[k].y, poses[k - 1].y);
      EXPECT_EQ(poses[k].angle, poses[k - 1].angle);
      EXPECT_EQ(poses[k].confidence, 0.0);
    }
  }
}

constexpr int kFrames = 24;

const Footage kFootage[] = {
    // Planets on black: bright discs that each go their own way.
    {"SpritesOnBlack",
     {.width = 640,
      .height = 480,
      .frames = kFrames,
      .look = [](int) { return FrameLook{.kind = SceneKind::kSprites}; }},
     still},
    // A terminal scrolling by 3 pixels a frame, a line every 10.
    {"ScrollingText",
     {.width = 640,
      .height = 360,
      .frames = kFrames,
      .camera = panning_camera(0, 3),
      .look = [](int) { return FrameLook{.kind = SceneKind::kText}; }},
     [](const std::vector<Pose>& poses) { expect_steps(poses, 0, 3, 0.15); }},
    // Half the picture walks across a still scene.
    {"StillCameraMovingForeground",
     {.width = 640,
      .height = 360,
      .frames = kFrames,
      .look = [](int k) { return FrameLook{.foreground_share = 0.5, .foreground_x = 9.0 * k}; }},
     still},
    // Down to black and back.
    {"FadeThroughBlack",
     {.width = 320,
      .height = 240,
      .frames = kFrames,
      .look = [](int k) { return FrameLook{.brightness = std::fabs(k - 12) / 12.0}; }},
     still},
    // Another shot from frame 12 on, the camera still in both.
    {"Cut",
     {.width = 320,
      .height = 240,
      .frames = kFrames,
      .look = [](int k) { return FrameLook{.shot = k / 12}; }},
     [](const std::vector<Pose>& poses) {
       expect_cuts(poses, {12});
       still(poses);
     }},
    // A hand-held camera across a cut: the shake is read in both shots.
    {"ShakenWithACut",
     {.width = 640,
      .height = 360,
      .frames = kFrames,
      .video_codec = "ffv1",  // lossy coding at this size bends the small turns
      .camera = shaky_camera(4, 0.004),
      .look = [](int k) { return FrameLook{.shot = k / 12}; }},
     [](const std::vector<Pose>& poses) {
       expect_cuts(poses, {12});
       const auto camera = shaky_camera(4, 0.004);
       for (size_t k = 1; k < poses.size(); ++k) {
         if (k == 12) continue;
         SCOPED_TRACE(k);
         const ScenePose a = camera(static_cast<int>(k) - 1), b = camera(static_cast<int>(k));
         EXPECT_EQ(poses[k].state, "measured");
         EXPECT_NEAR(poses[k].x - poses[k - 1].x, b.x - a.x, 0.1);
         EXPECT_NEAR(poses[k].y - poses[k - 1].y, b.y - a.y, 0.1);
         EXPECT_NEAR(poses[k].angle - poses[k - 1].angle, b.angle - a.angle, 0.0005);
       }
     }},
    // A whip pan: a fifth of the width per frame.
    {"FastPan",
     {.width = 640, .height = 360, .frames = 12, .camera = panning_camera(85, 0)},
     [](const std::vector<Pose>& poses) { expect_steps(poses, 85, 0, 0.3); }},
};

class HardFootage : public AnalysisPass, public ::testing::WithParamInterface<Footage> {};

TEST_P(HardFootage, ReadsWhatTheCameraDid) {
  const Footage& f = GetParam();
  Session* s = run(clip("clip.mkv", f.media));
  ASSERT_EQ(session_state(s), JOB_DONE) << s->error;
  const std::vector<Pose> poses = read_poses(s->transforms_path);
  ASSERT_EQ(static_cast<int>(poses.size()), f.media.frames);
  f.check(poses);
  release(s);
}

INSTANTIATE_TEST_SUITE_P(Clips, HardFootage, ::testing::ValuesIn(kFootage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
