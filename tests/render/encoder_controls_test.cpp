// The stabilize options that say how the output is encoded: libx264's
// constant quality, preset and bit rate, and what becomes of the audio.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "morvane.h"
#include "support/clip_writer.h"
#include "support/media_read.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

namespace {

// libx264 writes its settings into the stream as text ("x264 - core ...
// options: ... crf=18.0 ..."); the settings part, "" when there is none.
std::string x264_settings(const std::string& path) {
  const std::string bytes = read_file(path);
  const size_t at = bytes.find("x264 - core");
  if (at == std::string::npos) return "";
  const size_t options = bytes.find("options: ", at);
  const size_t end = bytes.find('\0', at);
  if (options == std::string::npos || options > end) return "";
  return " " + bytes.substr(options + 9, end - options - 9) + " ";
}

// The stabilize call as a host makes it; the result document, "" on failure.
std::string stabilize(const std::string& in, const std::string& out, const std::string& options) {
  const char* json = nullptr;
  if (!morvane_stabilize(in.c_str(), out.c_str(), options.c_str(), &json)) {
    ADD_FAILURE() << options << ": " << morvane_last_error();
    return "";
  }
  return json;
}

// The options document with the still camera path of `in` added.
std::string with_path(const std::string& in, int frames, int width, int height,
                      const std::string& members) {
  const std::string path = write_still_path(in, frames, width, height);
  return "{\"transforms\":\"" + path + "\"" + (members.empty() ? "" : "," + members) + "}";
}

struct SettingsCase {
  const char* name;
  const char* options;
  std::vector<const char*> present;
  std::vector<const char*> absent;
};

TEST(EncoderControls, EachOptionReachesTheEncoder) {
  TempDir dir;
  // No bit rate in the container: the rule gives W x H x fps, raised to
  // its least, 500 kbit/s.
  const MediaSpec media{.width = 64, .height = 64, .frames = 12};
  const std::string in = dir.file("in.mkv");
  ASSERT_TRUE(make_test_media(in, media));
  const SettingsCase cases[] = {
      {"defaults: the rule's bit rate, preset fast",
       "",
       {" rc=abr ", " bitrate=500 ", " subme=6 ", " ref=2 ", " bframes=2 ", " keyint=30 "},
       {" crf="}},
      {"crf", "\"crf\":18", {" rc=crf ", " crf=18.0 "}, {" bitrate="}},
      {"fractional crf", "\"crf\":23.5", {" rc=crf ", " crf=23.5 "}, {}},
      {"crf 0: lossless", "\"crf\":0", {" qp=0 "}, {" bitrate="}},
      {"crf off the scale is not given", "\"crf\":52", {" rc=abr ", " bitrate=500 "}, {" crf="}},
      {"preset ultrafast", "\"preset\":\"ultrafast\"", {" subme=0 ", " cabac=0 "}, {" subme=6 "}},
      {"preset veryslow", "\"preset\":\"veryslow\"", {" subme=10 ", " ref=16 ", " me=umh "}, {}},
      {"unknown preset: fast", "\"preset\":\"warp\"", {" subme=6 ", " ref=2 "}, {}},
      {"bit rate overrides the rule", "\"bitrate\":800000", {" rc=abr ", " bitrate=800 "}, {}},
      {"below the rule's least", "\"bitrate\":200000", {" bitrate=200 "}, {}},
      {"crf wins over a bit rate",
       "\"crf\":30,\"bitrate\":800000",
       {" rc=crf ", " crf=30.0 "},
       {" bitrate="}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("out.mp4");
    ASSERT_NE(stabilize(in, out, with_path(in, media.frames, 64, 64, c.options)), "");
    const std::string settings = x264_settings(out);
    ASSERT_NE(settings, "");
    for (const char* p : c.present) EXPECT_NE(settings.find(p), std::string::npos) << p << settings;
    for (const char* a : c.absent) EXPECT_EQ(settings.find(a), std::string::npos) << a << settings;
  }
}

double video_bit_rate(const std::string& path) {
  const std::string text = command_output(
      "ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 '" + path +
      "'");
  return text.empty() ? 0 : std::stod(text);
}

TEST(EncoderControls, TheBitRateIsMetAndConstantQualityFollowsThePicture) {
  TempDir dir;
  const MediaSpec media{
      .width = 320, .height = 240, .frames = 150, .camera = shaky_camera(4.0, 0.004, 5), .crf = 10};
  const std::string in = dir.file("in.mp4");
  ASSERT_TRUE(make_test_media(in, media));
  for (int target : {300'000, 1'200'000}) {
    SCOPED_TRACE(target);
    const std::string out = dir.file("out.mp4");
    ASSERT_NE(
        stabilize(in, out,
                  with_path(in, media.frames, 320, 240, "\"bitrate\":" + std::to_string(target))),
        "");
    EXPECT_NEAR(video_bit_rate(out), target, 0.2 * target);
  }
  // Constant quality spends what the picture needs: more for a lower CRF.
  const std::string fine = dir.file("fine.mp4"), coarse = dir.file("coarse.mp4");
  ASSERT_NE(stabilize(in, fine, with_path(in, media.frames, 320, 240, "\"crf\":16")), "");
  ASSERT_NE(stabilize(in, coarse, with_path(in, media.frames, 320, 240, "\"crf\":36")), "");
  EXPECT_GT(video_bit_rate(fine), 4 * video_bit_rate(coarse));
}

// What becomes of the audio: the document's "audio" member and the file.
struct AudioCase {
  const char* name;
  const char* input;  // extension
  const char* codec;  // of the input's audio
  const char* output;
  const char* options;
  const char* done;        // the document's "audio"
  const char* out_codec;   // "" for no audio stream
  bool identical_packets;  // copied byte for byte
  // Leading input packets the output cannot hold: AVI starts no stream
  // before zero, so the AAC encoder's priming ahead of the picture goes.
  size_t before_zero = 0;
};

// Each audio packet's size and hash, in order, as ffmpeg reads them.
std::vector<std::string> audio_packets(const std::string& path) {
  std::istringstream lines(
      command_output("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f framemd5 -"));
  std::vector<std::string> packets;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash[, side data]: size and hash
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, ',');) fields.push_back(field);
    if (fields.size() >= 6) packets.push_back(fields[4] + "," + fields[5]);
  }
  return packets;
}

TEST(EncoderControls, AudioCopiedWhereTheContainerTakesItElseAac) {
  TempDir dir;
  const AudioCase cases[] = {
      {"default", "mp4", "aac", "mkv", "", "aac", "aac", false},
      {"AAC into Matroska", "mp4", "aac", "mkv", "\"audio\":\"copy\"", "copy", "aac", true},
      {"AAC into MP4", "mkv", "aac", "mp4", "\"audio\":\"copy\"", "copy", "aac", true},
      {"AAC into AVI", "mp4", "aac", "avi", "\"audio\":\"copy\"", "copy", "aac", true, 1},
      {"AAC into MPEG-TS", "mp4", "aac", "ts", "\"audio\":\"copy\"", "copy", "aac", false},
      {"AAC from MPEG-TS into MP4", "ts", "aac", "mp4", "\"audio\":\"copy\"", "copy", "aac", false},
      {"MP3 into MP4", "mkv", "libmp3lame", "mp4", "\"audio\":\"copy\"", "copy", "mp3", true},
      {"MP3 into MPEG-TS", "mkv", "libmp3lame", "ts", "\"audio\":\"copy\"", "copy", "mp3", true},
      {"AC-3 into MOV", "mkv", "ac3", "mov", "\"audio\":\"COPY\"", "copy", "ac3", true},
      {"PCM into MOV", "mkv", "pcm_s16le", "mov", "\"audio\":\"copy\"", "copy", "pcm_s16le", true},
      {"PCM into MP4: AAC", "mkv", "pcm_s16le", "mp4", "\"audio\":\"copy\"", "aac", "aac", false},
      {"none", "mp4", "aac", "mp4", "\"audio\":\"none\"", "none", "", false},
      {"keep_audio off wins", "mp4", "aac", "mp4", "\"audio\":\"copy\",\"keep_audio\":false",
       "none", "", false},
      {"nothing to copy", "mp4", "", "mp4", "\"audio\":\"copy\"", "none", "", false},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSpec media{.width = 64, .height = 64, .frames = 45, .audio_codec = c.codec};
    if (c.codec[0]) {
      media.audio_rate = 48000;
      media.audio_channels = 2;
    }
    const std::string in = dir.file(std::string("in.") + c.input);
    const std::string out = dir.file(std::string("out.") + c.output);
    ASSERT_TRUE(make_test_media(in, media));
    const std::string doc = stabilize(in, out, with_path(in, media.frames, 64, 64, c.options));
    EXPECT_NE(doc.find(std::string(",\"audio\":\"") + c.done + "\",\"left_out\":\"\","),
              std::string::npos)
        << doc;
    EXPECT_EQ(play_errors(out), "");
    MediaInfo src, info;
    ASSERT_TRUE(read_media_info(in, &src));
    ASSERT_TRUE(read_media_info(out, &info));
    if (!c.out_codec[0]) {
      EXPECT_EQ(info.audio_streams, 0);
      continue;
    }
    ASSERT_EQ(info.audio_streams, 1);
    EXPECT_EQ(info.audio_codec, c.out_codec);
    // The sound keeps its place against the picture.
    EXPECT_NEAR(info.audio_end - info.video_start, src.audio_end - src.video_start,
                1.0 / 30 + 1024.0 / 48000);
    if (c.identical_packets) {
      const std::vector<std::string> packets = audio_packets(out);
      std::vector<std::string> expected = audio_packets(in);
      ASSERT_GT(expected.size(), c.before_zero);
      expected.erase(expected.begin(), expected.begin() + c.before_zero);
      EXPECT_FALSE(packets.empty());
      EXPECT_EQ(packets, expected);
    }
  }
}

}  // namespace
