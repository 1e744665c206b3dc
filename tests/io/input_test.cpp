// Opening an input: the streams chosen and the three failures.
#include "io/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/av_owners.h"
#include "support/clip_writer.h"
#include "support/local_names.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace {

MediaSpec small_clip() { return {.width = 96, .height = 64, .frames = 4}; }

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
  if (std::system(command.c_str()) != 0) return "";
  return out;
}

// An MPEG program-stream pack header and the start of a system header: the
// demuxer accepts the file, then finds no stream before its end.
const std::string kBarePackHeader(
    "\x00\x00\x01\xba\x21\x00\x01\x00\x01\x80\x04\x4d\x00\x00\x01\xbb", 16);

struct Opened {
  Status status;
  int video, audio;
  std::unique_ptr<MediaIo> io = std::make_unique<MediaIo>();
  InputPtr input;
};

Opened open(const std::string& path, const CancelFlag* cancel = nullptr) {
  Opened o{};
  o.status = open_input({.path = path.c_str()}, cancel, o.io.get(), &o.input, &o.video, &o.audio);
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
    EXPECT_EQ(std::string(o.status.message()), c.message);
  }
}

// Every input is a local file: a name that looks like a URL is a file name
// (and so, here, a missing one), and nothing goes out to the network.
TEST(OpenInput, NamesAreLocalFilesWhateverTheyLookLike) {
  TempDir dir;
  InDirectory inside(dir.path());
  Listener server;
  make(dir, "clip:1.mp4", small_clip());
  make(dir, "file:x.mkv", small_clip());
  const struct {
    std::string name;
    std::string message;  // "" for an input that opens
  } cases[] = {
      {"clip:1.mp4", ""},
      {"file:x.mkv", ""},
      {server.url("tcp") + "/clip.ts", "open input: No such file or directory"},
      {server.url("http") + "/clip.mp4", "open input: No such file or directory"},
      {"udp://10.255.255.1:9", "open input: No such file or directory"},
      {"pipe:0", "open input: No such file or directory"},
      {"concat:clip:1.mp4|clip:1.mp4", "open input: No such file or directory"},
      {"subfile,,start,0,end,0,,:clip:1.mp4", "open input: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open(c.name);
    EXPECT_EQ(std::string(o.status.message()), c.message);
  }
  EXPECT_EQ(server.connections(), 0);
}

// A playlist or a list of files opens none of the files it names, local or
// not: what the caller named is the only file read.
TEST(OpenInput, FilesThatTheInputNamesAreNotOpened) {
  TempDir dir;
  Listener server;
  const std::string segment = make(dir, "segment.ts", small_clip());
  const std::string hls = dir.file("list.m3u8");
  write_file(hls,
             "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
             "#EXTINF:1.0,\n" +
                 segment + "\n#EXTINF:1.0,\n" + server.url("http") +
                 "/remote.ts\n#EXT-X-ENDLIST\n");
  const std::string remote_hls = dir.file("remote.m3u8");
  write_file(remote_hls, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + server.url("tcp") +
                             "/remote.ts\n#EXT-X-ENDLIST\n");
  const std::string concat = dir.file("list.ffconcat");
  write_file(concat, "ffconcat version 1.0\nfile segment.ts\nfile segment.ts\n");
  for (const std::string& path : {hls, remote_hls, concat}) {
    SCOPED_TRACE(path);
    Opened o = open(path);
    EXPECT_FALSE(o.status.ok());
    EXPECT_FALSE(o.input);
  }
  EXPECT_EQ(server.connections(), 0);
  Opened direct = open(segment);  // the same clip named directly opens
  EXPECT_TRUE(direct.status.ok()) << direct.status.message();
}

// A pipe opens at once; reading it waits for a writer, and a cancel request
// ends the wait.
TEST(OpenInput, APipeWaitsForItsWriterUntilCancelled) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.ts");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    CancelFlag cancel{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel.store(1);
    });
    Opened o = open(fifo, &cancel);
    const auto waited = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(o.status.kind(), StatusKind::kCancelled);
    EXPECT_TRUE(o.io->interrupted());
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(1300));
  }  // closed: a writer now waits for the next reader

  // With a writer the pipe is read like a file. A reader waits for a writer
  // that comes after it, so the writer opens only once the reader has.
  const std::string clip = make(dir, "clip.ts", small_clip());
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string bytes = read_file(clip);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "short write";
    if (fd >= 0) close(fd);
  });
  Watchdog watchdog(std::chrono::seconds(30), "reading a fed pipe");
  CancelFlag idle{0};
  Opened fed = open(fifo, &idle);
  writer.join();
  EXPECT_TRUE(fed.status.ok()) << fed.status.message();
  EXPECT_FALSE(fed.io->interrupted());
}

}  // namespace
