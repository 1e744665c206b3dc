// FFmpeg's log belongs to the host: jobs leave its level and callback as
// they were and print nothing at its default level.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "morvane.h"
#include "support/clip_writer.h"
#include "support/temp_dir.h"

namespace {

// Both passes through the public calls, re-encoding and copying the sound.
void analyse_and_stabilise(const TempDir& dir, const std::string& in) {
  const char* json = nullptr;
  ASSERT_EQ(morvane_analyze(in.c_str(), dir.file("settings.json").c_str(), &json), 1)
      << morvane_last_error();
  for (const char* audio : {"aac", "copy"}) {
    const std::string doc =
        "{\"settings\":\"" + dir.file("settings.json") + "\",\"audio\":\"" + audio + "\"}";
    ASSERT_EQ(morvane_stabilize(in.c_str(), dir.file("out.mp4").c_str(), doc.c_str(), &json), 1)
        << morvane_last_error();
  }
}

MediaSpec clip() {
  return {.width = 160,
          .height = 120,
          .frames = 40,
          .camera = shaky_camera(2.0, 0.002),
          .audio_rate = 48000,
          .audio_channels = 2};
}

TEST(QuietLog, JobsWriteNothingToStderrAtTheDefaultLevel) {
  TempDir dir;
  const std::string in = dir.file("in.mp4");
  ASSERT_TRUE(make_test_media(in, clip()));
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(AV_LOG_INFO);

  // fd 2 into a file for the jobs' time; a file, not a pipe, so a chatty
  // job cannot block on it.
  const std::string captured = dir.file("stderr.txt");
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, 2), 2);
  close(file);
  analyse_and_stabilise(dir, in);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(read_file(captured), "");
}

struct Line {
  int level;
  std::string text;
};
std::mutex g_lines_lock;
std::vector<Line> g_lines;

void record(void*, int level, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.push_back({level, text});
}

TEST(QuietLog, TheHostsLevelAndCallbackStayAndTheLibrarySpeaksBelowInfo) {
  TempDir dir;
  const std::string in = dir.file("in.mp4");
  ASSERT_TRUE(make_test_media(in, clip()));
  av_log_set_callback(record);
  av_log_set_level(AV_LOG_DEBUG);
  analyse_and_stabilise(dir, in);
  EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
  av_log(nullptr, AV_LOG_INFO, "the host's own line\n");
  av_log_set_callback(av_log_default_callback);

  std::lock_guard<std::mutex> hold(g_lines_lock);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back().text, "the host's own line\n");
  EXPECT_EQ(g_lines.back().level, AV_LOG_INFO);
  g_lines.pop_back();
  // libx264's banner still comes, one step lower; nothing of the jobs'
  // reaches the host's info level.
  bool banner = false;
  for (const Line& line : g_lines) {
    EXPECT_GT(line.level, AV_LOG_INFO) << line.text;
    if (line.text.find("using cpu capabilities") != std::string::npos) {
      banner = true;
      EXPECT_EQ(line.level, AV_LOG_VERBOSE);
    }
  }
  EXPECT_TRUE(banner);
}

}  // namespace
