// The codecs an output may have: what each container holds, what a player
// finds in the file (codec, profile, bit depth, chroma), the sound WebM
// takes, and the depth a deep picture keeps through the warp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "api/options.h"
#include "common/text.h"
#include "jobs/testing.h"
#include "support/clip_writer.h"
#include "support/ffprobe.h"
#include "support/job_harness.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

namespace {

// Clips of three 64 x 64 frames keep the codec, container and input combinations quick to run. The
// ramp test shares the height and the frame count but sets its own width.
constexpr int kWidth = 64, kHeight = 64, kFrames = 3;

// Each pix_fmt is handed to the ffv1 encoder and also goes into file names, so the entries must be
// distinct FFmpeg format names.
struct Input {
  const char* name;
  const char* pix_fmt;
};
// The order is shared with CodecCase::made, which is read with the same index: a new or moved
// input needs the same change in every codec row and in the size of that array.
const Input kInputs[] = {
    {"8-bit 4:2:0", "yuv420p"},
    {"10-bit 4:2:0", "yuv420p10le"},
    {"8-bit 4:4:4", "yuv444p"},
    {"10-bit 4:4:4", "yuv444p10le"},
};

// What a player finds in the output: the profile and the samples.
struct Made {
  const char* profile;
  const char* pix_fmt;
};

// The name is also the suffix of the generated test and the value looked for in the result
// document, so it must be unique and hold only letters, digits and underscores, as GoogleTest
// requires.
struct CodecCase {
  const char* name;  // the option's value
  VideoCodec codec;
  PixelFormatRule rule;
  // Kept apart from the name because ffprobe has its own: the option h265 shows up there as hevc.
  const char* ffprobe_codec;
  std::vector<const char*> containers;
  // A row with fewer than four entries would still compile and leave null pointers behind, so fill
  // in one for each input.
  Made made[4];  // for each of kInputs
  // Containers refused before any work, and the message.
  std::vector<std::pair<const char*, const char*>> refused;
};

// The two H.264 rows differ by the pixel rule: the 10-bit 4:4:4 input (index 3) comes out as
// yuv420p under PIXELS_AUTO and as yuv444p10le under PIXELS_SOURCE. The other codecs keep depth
// and chroma under PIXELS_AUTO.
const CodecCase kCodecCases[] = {
    {"h264",
     CODEC_H264,
     PIXELS_AUTO,
     "h264",
     {"mp4", "mov", "mkv", "avi", "ts"},
     {{"Main", "yuv420p"}, {"Main", "yuv420p"}, {"Main", "yuv420p"}, {"Main", "yuv420p"}},
     {{"webm", "WebM (.webm) cannot hold H.264 video: use .mp4, .mov, .m4v, .mkv, .avi or .ts"}}},
    {"h264_source",
     CODEC_H264,
     PIXELS_SOURCE,
     "h264",
     {"mp4", "mkv"},
     {{"Main", "yuv420p"},
      {"High 10", "yuv420p10le"},
      {"High 4:4:4 Predictive", "yuv444p"},
      {"High 4:4:4 Predictive", "yuv444p10le"}},
     {}},
    {"h265",
     CODEC_H265,
     PIXELS_AUTO,
     "hevc",
     {"mp4", "mov", "mkv", "ts"},
     {{"Main", "yuv420p"},
      {"Main 10", "yuv420p10le"},
      {"Rext", "yuv444p"},
      {"Rext", "yuv444p10le"}},
     {{"webm", "WebM (.webm) cannot hold H.265 video: use .mp4, .mov, .m4v, .mkv or .ts"},
      {"avi",
       "AVI (Audio Video Interleaved) (.avi) cannot hold H.265 video: use .mp4, .mov, "
       ".m4v, .mkv or .ts"}}},
    {"av1",
     CODEC_AV1,
     PIXELS_AUTO,
     "av1",
     {"mp4", "mkv", "webm"},
     {{"Main", "yuv420p"}, {"Main", "yuv420p10le"}, {"High", "yuv444p"}, {"High", "yuv444p10le"}},
     {{"ts",
       "MPEG-TS (MPEG-2 Transport Stream) (.ts) cannot hold AV1 video: "
       "use .mp4, .m4v, .mkv or .webm"},
      {"avi",
       "AVI (Audio Video Interleaved) (.avi) cannot hold AV1 video: "
       "use .mp4, .m4v, .mkv or .webm"}}},
    {"vp9",
     CODEC_VP9,
     PIXELS_AUTO,
     "vp9",
     {"mp4", "mkv", "webm"},
     {{"Profile 0", "yuv420p"},
      {"Profile 2", "yuv420p10le"},
      {"Profile 1", "yuv444p"},
      {"Profile 3", "yuv444p10le"}},
     {{"ts",
       "MPEG-TS (MPEG-2 Transport Stream) (.ts) cannot hold VP9 video: "
       "use .mp4, .m4v, .mkv or .webm"},
      {"mov", "QuickTime / MOV (.mov) cannot hold VP9 video: use .mp4, .m4v, .mkv or .webm"}}},
};

// GoogleTest builds a fresh fixture for each codec row, so each has its own directory and equal
// file names in two rows cannot meet.
class Codecs : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }

  std::string input(const Input& in, bool ramp = false, int width = kWidth) {
    const std::string path = dir_.file(std::string(in.pix_fmt) + (ramp ? "-ramp" : "") + ".mkv");
    std::string error;
    const MediaSpec media{.width = width,
                          .height = kHeight,
                          .frames = kFrames,
                          .pix_fmt = in.pix_fmt,
                          .video_codec = "ffv1",
                          .audio_rate = ramp ? 0 : 44100,
                          .audio_channels = ramp ? 0 : 2,
                          .ramp = ramp};
    // A fatal ASSERT needs a function returning void, so a failed write is only recorded here and
    // the path is returned all the same. As ffv1 is lossless, the samples reach the stabilizer
    // unchanged by this encode.
    EXPECT_TRUE(make_test_media(path, media, &error)) << error;
    return path;
  }

  StabilizeOptions options_for(const CodecCase& c) {
    StabilizeOptions o = default_stabilize_options();
    o.codec = c.codec;
    o.pixel_format = c.rule;
    // A fast speed keeps the table quick (x264 makes Baseline at "ultrafast").
    copy_text(o.preset, "superfast");
    return o;
  }

  TempDir dir_;
};

// A plain text search, not a JSON parser: it finds only string values written without spaces
// around the colon, and stops at the first quote, escaped or not. In {"codec":"h265"} the key
// pattern is 9 characters from index 1, so the value starts at 10 and h265 is returned. A missing
// key gives "?", which matches no expected value.
std::string member(const std::string& doc, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = doc.find(k);
  if (at == std::string::npos) return "?";
  const size_t start = at + k.size();
  return doc.substr(start, doc.find('"', start) - start);
}

// Each container that holds the codec gets, from every input, the codec,
// profile, depth and chroma the rule promises, and sound that plays: Opus
// in WebM, AAC elsewhere. The others refuse it before any work.
TEST_P(Codecs, EachContainerHoldsWhatTheRulePromises) {
  const CodecCase& c = GetParam();
  for (size_t i = 0; i < std::size(kInputs); ++i) {
    SCOPED_TRACE(kInputs[i].name);
    // Written once for each format, then read by every container's run.
    const std::string in = input(kInputs[i]);
    for (const char* ext : c.containers) {
      SCOPED_TRACE(ext);
      const std::string out = dir_.file(std::string("out-") + kInputs[i].pix_fmt + "." + ext);
      const StabilizeRun run = run_stabilize(in, out, options_for(c), kFrames, kWidth, kHeight);
      ASSERT_EQ(run.state, JOB_DONE) << run.error;
      // Both H.264 rows report the plain codec name, so h264_source is cut to h264; other names
      // are compared whole.
      EXPECT_EQ(member(run.result, "codec"),
                std::string(c.name).substr(0, 4) == "h264" ? "h264" : c.name);
      EXPECT_EQ(member(run.result, "pixel_format"), c.made[i].pix_fmt);
      const bool webm = strcmp(ext, "webm") == 0;
      EXPECT_EQ(member(run.result, "audio"), webm ? "opus" : "aac");
      EXPECT_EQ(play_errors(out), "");
      const Probed probed = ffprobe(out);
      ASSERT_TRUE(probed.ok) << probed.error;
      const ProbedStream& video = *probed.of_type("video").at(0);
      EXPECT_EQ(video.codec, c.ffprobe_codec);
      EXPECT_EQ(video.profile, c.made[i].profile);
      EXPECT_EQ(video.pix_fmt, c.made[i].pix_fmt);
      // Fatal, because the next line indexes the first audio stream.
      ASSERT_EQ(probed.of_type("audio").size(), 1u);
      EXPECT_EQ(probed.of_type("audio")[0]->codec, webm ? "opus" : "aac");
    }
  }
  // One input serves for the refusals, since the expected messages depend on container and codec,
  // not on the picture format.
  const std::string in = input(kInputs[0]);
  for (const auto& [ext, message] : c.refused) {
    SCOPED_TRACE(ext);
    const std::string out = dir_.file(std::string("refused.") + ext);
    const StabilizeRun run = run_stabilize(in, out, options_for(c), kFrames, kWidth, kHeight);
    EXPECT_EQ(run.state, JOB_FAILED);
    EXPECT_EQ(run.error, message);
    // No other run in this directory uses the "refused." names, so a file found here could only
    // come from the refused job.
    EXPECT_FALSE(file_exists(out));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Codecs, ::testing::ValuesIn(kCodecCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The distinct luma levels of every frame of a file, as a 10-bit picture.
std::set<uint16_t> luma_levels(const std::string& path) {
  // Everything is converted to 10-bit grey so that outputs of either depth can be compared;
  // widening 8-bit luma cannot give more than 256 distinct values.
  const std::string raw = command_output("ffmpeg -v error -i '" + path +
                                         "' -vf extractplanes=y -f rawvideo -pix_fmt gray10le -");
  std::set<uint16_t> levels;
  // Samples are two bytes, low byte first: FF 03 becomes 0x3FF, or 1023. Without the uint8_t
  // casts, a signed char FF would extend to all ones and swamp the high byte.
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    levels.insert(static_cast<uint16_t>(static_cast<uint8_t>(raw[i]) |
                                        (static_cast<uint8_t>(raw[i + 1]) << 8)));
  return levels;
}

// A 10-bit ramp of 512 levels keeps more levels than 8 bits have, through
// the warp, the sharpen and each encoder; H.264 by default is 8-bit.
TEST(DeepPictures, ATenBitRampKeepsItsLevels) {
  av_log_set_level(AV_LOG_ERROR);
  TempDir dir;
  constexpr int kRampWidth = 512;
  const std::string in = dir.file("ramp.mkv");
  ASSERT_TRUE(make_test_media(in, {.width = kRampWidth,
                                   .height = kHeight,
                                   .frames = kFrames,
                                   .pix_fmt = "yuv420p10le",
                                   .video_codec = "ffv1",
                                   .ramp = true}));
  // Checks the source first, so that too few levels in an output point to the job and not to the
  // clip.
  ASSERT_GT(luma_levels(in).size(), 500u);
  const struct {
    VideoCodec codec;
    PixelFormatRule rule;
    bool deep;
  } cases[] = {{CODEC_H265, PIXELS_AUTO, true},
               {CODEC_AV1, PIXELS_AUTO, true},
               {CODEC_VP9, PIXELS_AUTO, true},
               {CODEC_H264, PIXELS_SOURCE, true},
               {CODEC_H264, PIXELS_AUTO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kCodecNames[c.codec] + std::string(c.rule == PIXELS_SOURCE ? " source" : ""));
    StabilizeOptions o = default_stabilize_options();
    o.codec = c.codec;
    o.pixel_format = c.rule;
    // A low CRF quantises finely, so the encoder itself does not merge neighbouring levels.
    o.crf = 10;
    // Both H.264 cases write this same path, so the levels must be counted before the next case
    // runs.
    const std::string out = dir.file(std::string("ramp-") + kCodecNames[c.codec] + ".mkv");
    const StabilizeRun run = run_stabilize(in, out, o, kFrames, kRampWidth, kHeight);
    ASSERT_EQ(run.state, JOB_DONE) << run.error;
    // The limit is 256, all that 8 bits can tell apart: a deep output must exceed it, which an
    // 8-bit step anywhere on the way would prevent unless later filtering made new levels.
    const size_t levels = luma_levels(out).size();
    if (c.deep)
      EXPECT_GT(levels, 256u);
    else
      EXPECT_LE(levels, 256u);
  }
}

}  // namespace
