// Opening an input: the streams chosen and the three failures.
#include "analysis/input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/av_owners.h"
#include "support/clip_writer.h"
#include "support/temp_dir.h"

namespace {

MediaSpec small_clip() { return {.width = 96, .height = 64, .frames = 4}; }

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// A clip that can't be written is recorded as a failure, and its path is still returned.
std::string make(const TempDir& dir, const std::string& name, const MediaSpec& media) {
  std::string path = dir.file(name), error;
  EXPECT_TRUE(make_test_media(path, media, &error)) << error;
  return path;
}

// Audio 0, video 1, audio 2: the source's audio stream is mapped twice.
std::string make_audio_video_audio(const TempDir& dir) {
  MediaSpec media = small_clip();
  media.audio_rate = 16000;
  media.audio_channels = 1;
  const std::string source = make(dir, "av.mkv", media);
  const std::string out = dir.file("ava.mkv");
  const std::string command = "ffmpeg -v error -y -i '" + source +
                              "' -map 0:a -map 0:v -map 0:a -c copy '" + out + "' 2>/dev/null";
  // An empty path stands for a failed remux; the caller checks for it and reports a failure for
  // that one case.
  if (std::system(command.c_str()) != 0) return "";
  return out;
}

// An MPEG program-stream pack header and the start of a system header: the
// demuxer accepts the file, then finds no stream before its end.
const std::string kBarePackHeader(
    "\x00\x00\x01\xba\x21\x00\x01\x00\x01\x80\x04\x4d\x00\x00\x01\xbb", 16);

// What open_input returned and what it filled in: video and audio are stream indices, and -1 in
// audio means the file has no audio stream.
struct Opened {
  Status status;
  int video, audio;
  InputPtr input;
};

Opened open(const std::string& path) {
  // Value-initialised, so the indices read as 0 and not as garbage if open_input fails before it
  // sets them.
  Opened o{};
  o.status = open_input(path.c_str(), &o.input, &o.video, &o.audio);
  return o;
}

TEST(OpenInput, ChoosesTheFirstStreamOfEachKind) {
  TempDir dir;
  MediaSpec audio_first = small_clip();
  audio_first.audio_rate = 16000;
  audio_first.audio_channels = 2;
  audio_first.audio_first = true;

  const struct {
    const char* name;
    std::string path;
    int video, audio;
  } cases[] = {
      {"video only", make(dir, "v.mp4", small_clip()), 0, -1},
      {"audio before video", make(dir, "av.mov", audio_first), 1, 0},
      {"audio, video, audio", make_audio_video_audio(dir), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.empty()) {
      ADD_FAILURE() << "could not remux with the ffmpeg tool";
      continue;
    }
    Opened o = open(c.path);
    // ASSERT here, since the checks below go through o.input; a failure ends the whole test,
    // unlike the remux failure above, which skips one case.
    ASSERT_TRUE(o.status.ok()) << o.status.message();
    ASSERT_TRUE(o.input);
    EXPECT_EQ(o.video, c.video);
    EXPECT_EQ(o.audio, c.audio);
    EXPECT_EQ(o.input->streams[o.video]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  }
}

TEST(OpenInput, Failures) {
  TempDir dir;
  const MediaSpec audio_only{.video = false, .audio_rate = 16000, .audio_channels = 1};
  const std::string text = dir.file("notes.txt");
  write_file(text, "these are not the frames you are looking for\n");
  const std::string bare_pack = dir.file("pack.mpg");
  // The header string was built with an explicit length of 16: it starts with zero bytes, which
  // would otherwise end it at once.
  write_file(bare_pack, kBarePackHeader);

  const struct {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"audio only", make(dir, "a.m4a", audio_only), "no video stream"},
      {"missing file", dir.file("absent.mp4"), "open input: No such file or directory"},
      {"not media", text, "open input: Invalid data found when processing input"},
      {"opens, but no stream can be read", bare_pack, "no stream info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open(c.path);
    EXPECT_FALSE(o.status.ok());
    EXPECT_FALSE(o.input);  // nothing left open
    // Only a failure to open carries FFmpeg's own error text after "open input: "; the two stream
    // failures are fixed messages.
    EXPECT_EQ(std::string(o.status.message()), c.message);
  }
}

}  // namespace
