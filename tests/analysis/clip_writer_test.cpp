// The clip writer and reader every media test stands on: the clips must come
// back with the streams, sizes and times asked for.
#include "support/clip_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "support/media_read.h"
#include "support/scene.h"
#include "support/temp_dir.h"

namespace {

// Drives the clip writer and its reader through a round trip in a temporary directory. A table of
// cases becomes one parameterized test each, which builds a MediaSpec, writes it with
// make_test_media and checks what read_media_info reports. Separate tests cover unset and
// irregular frame timing, pixel-exact lossless output, and refusals, where a failed write must
// give a message and leave no file.
struct ClipCase {
  const char* name;
  const char* file;
  const char* video_codec;  // "" = default; nullptr = audio only
  const char* pix_fmt;
  // A rate of 0 asks for no audio: the test then expects zero audio streams and an empty codec
  // name, and skips the other audio checks.
  int audio_rate, audio_channels;
  const char* audio_codec;
  bool audio_first;
  const char* expect_video_codec;
  const char* expect_audio_codec;
  const char* expect_pix_fmt;  // nullptr: as written
};

const ClipCase kClips[] = {
    {"h264_aac_mp4", "a.mp4", "", "yuv420p", 48000, 2, "aac", false, "h264", "aac", nullptr},
    {"h264_444_mkv", "a.mkv", "", "yuv444p", 0, 0, "", false, "h264", "", nullptr},
    // H.264 decoders hand RGB back as planar GBR.
    {"rgb_x264rgb", "a.mkv", "libx264rgb", "bgr24", 44100, 1, "aac", false, "h264", "aac", "gbrp"},
    {"rgb_ffv1", "a.nut", "ffv1", "bgr0", 0, 0, "", false, "ffv1", "", nullptr},
    {"ten_bit_ffv1", "a.mkv", "ffv1", "yuv420p10le", 0, 0, "", false, "ffv1", "", nullptr},
    {"mp3_audio", "a.mkv", "", "yuv420p", 44100, 2, "libmp3lame", false, "h264", "mp3", nullptr},
    {"audio_first_mov", "a.mov", "", "yuv420p", 48000, 2, "aac", true, "h264", "aac", nullptr},
    {"six_channels", "a.mp4", "", "yuv420p", 48000, 6, "aac", false, "h264", "aac", nullptr},
    {"mpeg4_pcm_avi", "a.avi", "mpeg4", "yuv420p", 22050, 2, "pcm_s16le", false, "mpeg4",
     "pcm_s16le", nullptr},
    {"audio_only_m4a", "a.m4a", nullptr, "", 44100, 1, "aac", false, "", "aac", nullptr},
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ClipCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, ReadsBackAsWritten) {
  const ClipCase& c = GetParam();
  TempDir dir;
  // Tests the pointer, not the text: "" still means a clip with video. The conditionals below keep
  // the null pointer out of the spec.
  const bool video = c.video_codec != nullptr;
  const MediaSpec clip{.width = 96,
                       .height = 64,
                       .frames = 15,
                       .fps_num = 25,
                       .pix_fmt = video ? c.pix_fmt : "yuv420p",
                       .video_codec = video ? c.video_codec : "",
                       .camera = shaky_camera(3, 0.01),
                       .video = video,
                       .audio_rate = c.audio_rate,
                       .audio_channels = c.audio_channels,
                       .audio_codec = c.audio_codec,
                       .audio_first = c.audio_first};
  const std::string path = dir.file(c.file);
  std::string error;
  ASSERT_TRUE(make_test_media(path, clip, &error)) << error;

  MediaInfo info;
  ASSERT_TRUE(read_media_info(path, &info, &error)) << error;
  EXPECT_EQ(info.audio_streams, c.audio_rate > 0 ? 1 : 0);
  EXPECT_EQ(info.audio_codec, c.expect_audio_codec);
  if (clip.video) {
    EXPECT_EQ(info.video_frames, clip.frames);
    EXPECT_EQ(info.width, clip.width);
    EXPECT_EQ(info.height, clip.height);
    // Only the bgr24 row names a different format to expect, gbrp; the others must read back the
    // format they asked for.
    EXPECT_EQ(info.pix_fmt, c.expect_pix_fmt ? c.expect_pix_fmt : c.pix_fmt);
    EXPECT_NEAR(info.fps, 25.0, 1e-9);
    EXPECT_EQ(info.video_codec, c.expect_video_codec);
  } else {
    EXPECT_EQ(info.video_streams, 0);
  }
  // Audio has to last as long as the picture, 15 frames / 25 fps = 0.6 s. With no video to match,
  // 1.0 s is expected instead.
  if (c.audio_rate > 0) {
    EXPECT_EQ(info.audio_rate, c.audio_rate);
    EXPECT_EQ(info.audio_channels, c.audio_channels);
    // Codec priming and whole last frames add a few hundredths of a second.
    EXPECT_NEAR(info.audio_seconds, clip.video ? info.video_seconds : 1.0, 0.08);
    const bool audio_leads = c.audio_first || !clip.video;
    EXPECT_EQ(info.first_stream_type, audio_leads ? 1 : 0);  // AVMEDIA_TYPE_AUDIO : _VIDEO
  }
}

// The name becomes part of the test name, so each row needs a unique one made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Generated, ClipTest, ::testing::ValuesIn(kClips),
                         [](const auto& p) { return std::string(p.param.name); });

// Inputs without a stated rate: .nut keeps avg_frame_rate 0/0, and frame
// times come back as given.
TEST(ClipWriter, FrameRateCanBeUnsetAndTimesIrregular) {
  TempDir dir;
  MediaSpec clip{.width = 64, .height = 64, .frames = 10, .unset_frame_rate = true};
  const std::string unset = dir.file("a.nut");
  std::string error;
  ASSERT_TRUE(make_test_media(unset, clip, &error)) << error;
  MediaInfo info;
  ASSERT_TRUE(read_media_info(unset, &info, &error)) << error;
  // The reader has to turn 0/0 into 0.0; a NaN would fail this comparison.
  EXPECT_EQ(info.fps, 0.0);
  EXPECT_EQ(info.r_fps, 30.0);
  EXPECT_EQ(info.video_frames, 10);

  // Gives 0, 0.053, 0.106, 0.12, 0.173 and so on. The gaps are uneven (0.053 or 0.014 s), but
  // times still increase, and each is a whole number of milliseconds.
  const auto time = [](int k) { return k * 0.04 + (k % 3) * 0.013; };
  clip.frame_time = time;
  const std::string irregular = dir.file("a.mkv");
  ASSERT_TRUE(make_test_media(irregular, clip, &error)) << error;
  // info still holds the first clip's results, so the reader must replace them: left-over entries
  // would upset the count of 10.
  ASSERT_TRUE(read_media_info(irregular, &info, &error)) << error;
  ASSERT_EQ(info.video_pts.size(), 10u);
  for (int k = 0; k < 10; ++k) {
    // Converts ticks to seconds; the cast keeps the division out of integers. In a 1/1000 time
    // base, 53 ticks give 0.053.
    EXPECT_NEAR(info.video_pts[k] * static_cast<double>(info.time_base_num) / info.time_base_den,
                time(k), 0.001)
        << "frame " << k;
  }
}

// A lossless clip decodes to exactly what the renderer draws for each pose,
// so tests may compare decoded frames with render_scene_* directly.
TEST(ClipWriter, LosslessClipMatchesRenderedScene) {
  TempDir dir;
  const MediaSpec clip{.width = 75,  // odd sizes: chroma rounding up
                       .height = 49,
                       .frames = 4,
                       .video_codec = "ffv1",
                       .camera = [](int k) {
                         // The pose depends on k alone, so calling clip.camera(k) again below
                         // yields the one the writer drew. Frame 3 gets 10.5, -6.0, 0.06.
                         return ScenePose{3.5 * k, -2.0 * k, 0.02 * k};
                       }};
  const std::string path = dir.file("a.mkv");
  std::string error;
  ASSERT_TRUE(make_test_media(path, clip, &error)) << error;

  std::vector<std::vector<uint8_t>> frames;
  int w = 0, h = 0;
  ASSERT_TRUE(decode_gray_frames(path, &frames, &w, &h));
  // These stop the test on a mismatch, because the loop indexes four frames and assumes 75 x 49
  // pixels.
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_EQ(w, 75);
  ASSERT_EQ(h, 49);
  std::vector<uint8_t> expected(75 * 49);
  for (int k = 0; k < 4; ++k) {
    // The last argument is the row stride. At 75, equal to the width, rows are packed without
    // padding, and decoded frames must be packed the same way to compare equal.
    render_scene_gray(clip.camera(k), 75, 49, expected.data(), 75);
    EXPECT_EQ(frames[k], expected) << "frame " << k;
  }
}

TEST(ClipWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  struct Bad {
    const char* file;
    const char* video_codec;
    const char* pix_fmt;
    int audio_channels;
    const char* audio_codec;
  };
  // Each row spoils one thing in an otherwise plain request. Where audio_channels is 0 the rate
  // below is 0 too, so the audio codec is not what gets refused.
  const Bad cases[] = {
      {"a.mp4", "no_such_codec", "yuv420p", 0, "aac"},
      {"a.mp4", "", "no_such_format", 0, "aac"},
      {"a.mp4", "mpeg4", "rgb24", 0, "aac"},  // encoder does not take it
      {"a.unknownext", "", "yuv420p", 0, "aac"},
      {"missing/a.mp4", "", "yuv420p", 0, "aac"},
      {"a.mp4", "", "yuv420p", 2, "no_such_audio"},
      {"a.mkv", "", "yuv420p", 7, "libmp3lame"},  // mp3 has at most two channels
      {"a.mp4", "", "yuv420p", 2, "pcm_s16le"},   // refused by the muxer, after the file exists
  };
  for (const Bad& c : cases) {
    const MediaSpec clip{.frames = 3,
                         .pix_fmt = c.pix_fmt,
                         .video_codec = c.video_codec,
                         .audio_rate = c.audio_channels ? 44100 : 0,
                         .audio_channels = c.audio_channels,
                         .audio_codec = c.audio_codec};
    // Declared inside the loop so that a message from an earlier row cannot satisfy the check for
    // a non-empty error.
    std::string error;
    const std::string path = dir.file(c.file);
    EXPECT_FALSE(make_test_media(path, clip, &error)) << c.file << " " << c.video_codec;
    EXPECT_FALSE(error.empty());
    // Several rows share a.mp4, so a file left by one can also fail this check in later rows; look
    // at the first failure.
    EXPECT_FALSE(file_exists(path)) << "left behind: " << error;
  }
  MediaInfo info;
  std::string error;
  EXPECT_FALSE(read_media_info(dir.file("missing.mp4"), &info, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
