// morvane_probe: the document on generated clips and the five failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/last_error.h"
#include "morvane.h"
#include "support/clip_writer.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace {

// Writes the clip and returns its path. EXPECT is used because ASSERT cannot return from a
// function with a result; after a failure the path still comes back, and the probe of it is likely
// to fail as well.
std::string make(const TempDir &dir, const std::string &name, const MediaSpec &media) {
  std::string path = dir.file(name), error;
  EXPECT_TRUE(make_test_media(path, media, &error)) << error;
  return path;
}

// The frame is 96x64, which the document pattern and the stream-order test repeat literally;
// change them together.
MediaSpec clip(int fps, int frames) {
  MediaSpec media;
  media.width = 96;
  media.height = 64;
  media.frames = frames;
  media.fps_num = fps;
  return media;
}

MediaSpec with_audio(MediaSpec media) {
  media.audio_rate = 16000;
  media.audio_channels = 1;
  return media;
}

TEST(Probe, DocumentOfGeneratedClips) {
  TempDir dir;
  MediaSpec mpeg4 = clip(25, 10);
  mpeg4.video_codec = "mpeg4";
  MediaSpec unset_rate = clip(25, 10);
  unset_rate.unset_frame_rate = true;  // NUT keeps avg_frame_rate at 0/0

  // The rows write their clips while the table is built, before the first probe. Durations are
  // frames over rate: 12/30 and 10/25 both give 0.4.
  const struct {
    const char *name;
    std::string path;
    const char *fps;
    const char *has_audio;
    const char *codec;
    double duration;  // 0: unknown
    bool bitrate;     // a positive bit rate is expected
  } cases[] = {
      {"mp4, video only", make(dir, "v.mp4", clip(30, 12)), "30.000", "false", "h264", 0.4, true},
      {"mkv with audio", make(dir, "va.mkv", with_audio(clip(30, 12))), "30.000", "true", "h264",
       0.4, true},
      {"avi, mpeg4", make(dir, "m.avi", mpeg4), "25.000", "false", "mpeg4", 0.4, true},
      {"frame rate only in r_frame_rate", make(dir, "u.nut", unset_rate), "25.000", "false", "h264",
       0.4, true},
      // A raw stream knows neither duration nor bit rate.
      {"raw h264", make(dir, "raw.h264", clip(30, 6)), "30.000", "false", "h264", 0, false},
  };
  // The whole document must match, so key order, spacing and three decimals in the duration are
  // fixed. Note that "ok" holds the string "true", not a boolean.
  const std::regex document(
      "\\{\"ok\":\"true\",\"duration_s\":(-?[0-9]+\\.[0-9]{3}),\"width\":96,"
      "\"height\":64,"
      "\"fps\":([0-9.]+),\"has_audio\":(true|false),\"codec\":\"([^\"]*)\","
      "\"size_bytes\":([0-9]+),\"bitrate\":([0-9]+)\\}");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Plants an old message so the check below proves that a successful probe clears it.
    set_err("stale");
    const char *json = nullptr;
    ASSERT_EQ(morvane_probe(c.path.c_str(), &json), 1) << last_error_buffer();
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(last_error_buffer(), "");
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(json, m, document)) << json;
    if (c.duration == 0) {
      EXPECT_EQ(m[1].str(), "0.000");
    } else {
      // The tolerance is a little over two frames at 30 fps (2/30 is about 0.067), since
      // containers may time the end of a stream differently.
      EXPECT_NEAR(std::stod(m[1].str()), c.duration, 0.07);
    }
    EXPECT_EQ(m[2].str(), c.fps);
    EXPECT_EQ(m[3].str(), c.has_audio);
    EXPECT_EQ(m[4].str(), c.codec);
    EXPECT_EQ(std::stoll(m[5].str()), static_cast<long long>(std::filesystem::file_size(c.path)));
    // Only the sign is compared, as the exact rate depends on the encoder and container.
    EXPECT_EQ(std::stoll(m[6].str()) > 0, c.bitrate) << m[6].str();
  }
}

// The first video stream is the one reported, and any audio stream counts.
TEST(Probe, AudioBeforeVideo) {
  TempDir dir;
  MediaSpec media = with_audio(clip(30, 6));
  media.audio_first = true;
  const std::string path = make(dir, "av.mov", media);
  const char *json = nullptr;
  ASSERT_EQ(morvane_probe(path.c_str(), &json), 1) << last_error_buffer();
  // Searches for a run of neighbouring fields, so size, rate and duration do not matter here.
  EXPECT_NE(std::string(json).find("\"width\":96,\"height\":64,\"fps\":30.000,\"has_audio\":true,"
                                   "\"codec\":\"h264\""),
            std::string::npos)
      << json;
}

// Each thread has its own document: concurrent probes never see each other's.
TEST(Probe, ThreadsProbeAtTheSameTime) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    MediaSpec media = clip(30, 4);
    // Widths are 64, 80, 96 and 112, so a document belonging to another thread is recognizable.
    media.width = 64 + 16 * i;
    paths.push_back(make(dir, "c" + std::to_string(i) + ".mkv", media));
  }
  // Sized before the threads start: each one writes only its own element, so no lock is needed.
  std::vector<std::string> seen(paths.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The index is captured by value because the loop variable moves on; the vectors are shared by
    // reference and outlive the threads through the joins below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        const char *json = nullptr;
        // Leaving early keeps this thread's entry empty, which the main thread reports after
        // joining.
        if (morvane_probe(paths[i].c_str(), &json) != 1) return;
        const std::string expected = "\"width\":" + std::to_string(64 + 16 * i) + ",";
        if (std::string(json).find(expected) == std::string::npos) return;
      }
      seen[i] = "ok";
    });
  }
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(seen[i], "ok") << paths[i];
}

// Each failure must return 0, clear the output pointer and leave its exact message.
TEST(Probe, Failures) {
  TempDir dir;
  MediaSpec audio_only = with_audio(clip(30, 6));
  audio_only.video = false;
  const std::string audio = make(dir, "a.m4a", audio_only);
  const std::string text = dir.file("notes.txt");
  write_file(text, "plain text, not media\n");
  const std::string missing = dir.file("absent.mp4");
  // An MPEG program-stream pack header alone: it opens, but no stream is
  // found before its end.
  const std::string bare_pack = dir.file("pack.mpg");
  // The length 16 is passed because the data contains NUL bytes, where a plain C string would end.
  write_file(bare_pack,
             std::string("\x00\x00\x01\xba\x21\x00\x01\x00\x01\x80\x04\x4d\x00\x00\x01\xbb", 16));
  // The probe has no cancel: it waits for nothing, so what is no regular
  // file is refused at once.
  const std::string fifo = dir.file("pipe.mp4");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The clip itself exists, so "No such file" shows that the whole text was taken as a file name.
  const std::string url = "tcp://127.0.0.1:9/" + make(dir, "c.mp4", clip(30, 6));

  const struct {
    const char *name;
    const char *path;
    std::string message;
  } cases[] = {
      {"null path", nullptr, "empty input path"},
      {"empty path", "", "empty input path"},
      {"missing file", missing.c_str(), "open input: No such file or directory"},
      {"not media", text.c_str(), "open input: Invalid data found when processing input"},
      {"no stream info", bare_pack.c_str(), "no stream info in " + bare_pack},
      {"audio only", audio.c_str(), "no video stream"},
      {"pipe without a writer", fifo.c_str(), "open input: not a regular file"},
      {"endless device", "/dev/zero", "open input: not a regular file"},
      {"directory", dir.path().c_str(), "open input: Is a directory"},
      {"a name that looks like a URL", url.c_str(), "open input: No such file or directory"},
  };
  // Puts a time limit on the calls below, as a probe that waits on the pipe or reads the endless
  // device would otherwise hang the run.
  Watchdog watchdog(std::chrono::seconds(10), "morvane_probe");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null start value makes the null check meaningful.
    const char *json = "sentinel";
    EXPECT_EQ(morvane_probe(c.path, &json), 0);
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(std::string(last_error_buffer()), c.message);
  }
  // This file would also fail for lack of video, so the message shows that the output pointer is
  // checked first.
  EXPECT_EQ(morvane_probe(audio.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(last_error_buffer()), "out_json NULL");
}

}  // namespace
