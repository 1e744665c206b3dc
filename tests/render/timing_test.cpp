// When output frames are shown, and the sound with them.
#include "render/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/options.h"
#include "common/text.h"
#include "io/transforms_file.h"
#include "support/clip_writer.h"
#include "support/media_read.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

namespace {

// Stands for a missing timestamp, both for a frame that carries none and for a stream that gives
// no start time.
constexpr int64_t kNone = AV_NOPTS_VALUE;

// One run of a FrameClock. The timestamps and the origin count in the input's time base, while the
// stamps count in the output's, timing.time_base, so the two lists differ in unit as well as in
// offset.
struct ClockCase {
  const char* name;
  AVRational input_time_base;
  VideoTiming timing;
  int64_t start_time;
  std::vector<int64_t> timestamps;
  std::vector<int64_t> stamps;
  // Expected once every frame has been stamped: the stream's start time if it has one, else the
  // first frame's timestamp, or 0 when no frame has one either.
  int64_t origin;
};

// Each timestamp has the origin taken off and is then rescaled: 3903 - 900 = 3003 ticks of 1/90000
// s make one tick of 1001/30000 s. A frame with no timestamp, or one that would not come after the
// previous stamp, goes one frame later at the rate. At 25 fps in milliseconds that is 40, so 0,
// 40, none, 60 gives 0, 40, 80, 120: the 60 is not past 80. A first frame before the start time is
// held at 0.
TEST(FrameClock, StampsFromTheFirstFrameAndPlacesBadStampsAtTheRate) {
  // The rate comes first, then the output's time base: 25 fps on a millisecond clock, so a frame
  // at the rate is 40 ticks.
  const VideoTiming ms_at_25{{25, 1}, {1, 1000}};
  const ClockCase cases[] = {
      {"own times from the first",
       {1, 1000},
       ms_at_25,
       kNone,
       {500, 533, 567, 640},
       {0, 33, 67, 140},
       500},
      {"rescaled to a frame's tick",
       {1, 90000},
       {{30000, 1001}, {1001, 30000}},
       kNone,
       {900, 3903, 6906, 12912},
       {0, 1, 2, 4},
       900},
      {"missing ones at the rate",
       {1, 1000},
       ms_at_25,
       kNone,
       {0, 40, kNone, kNone, 200},
       {0, 40, 80, 120, 200},
       0},
      {"repeats and steps back",
       {1, 1000},
       ms_at_25,
       kNone,
       {0, 40, 40, 10, 160},
       {0, 40, 80, 120, 160},
       0},
      {"a late good one after the fill",
       {1, 1000},
       ms_at_25,
       kNone,
       {0, kNone, 50, 90},
       {0, 40, 50, 90},
       0},
      {"an early good one after the fill is placed too",
       {1, 1000},
       ms_at_25,
       kNone,
       {0, 40, kNone, 60},
       {0, 40, 80, 120},
       0},
      {"from the stream's start time", {1, 1000}, ms_at_25, 100, {100, 140, 180}, {0, 40, 80}, 100},
      {"first without a stamp at the start",
       {1, 1000},
       ms_at_25,
       100,
       {kNone, 140, 180},
       {0, 40, 80},
       100},
      {"a first frame after the start starts later",
       {1, 1000},
       ms_at_25,
       100,
       {180, 220},
       {80, 120},
       100},
      {"a first frame before the start starts at zero",
       {1, 1000},
       ms_at_25,
       100,
       {60, 140},
       {0, 40},
       100},
      {"none at all", {1, 1000}, ms_at_25, kNone, {kNone, kNone, kNone}, {0, 40, 80}, 0},
      {"far apart", {1, 2}, {{1, 2}, {1, 2}}, kNone, {0, 1, 30}, {0, 1, 30}, 0},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameClock clock(c.input_time_base, c.start_time, c.timing);
    // Before the first frame the origin is just the start time passed in, and stays kNone if that
    // was kNone. The first call of stamp() settles it, which the second check of origin() below
    // looks at.
    EXPECT_EQ(clock.origin(), c.start_time);
    std::vector<int64_t> stamps;
    // The clock remembers its last stamp, so the frames must go in once each and in order.
    for (int64_t t : c.timestamps) stamps.push_back(clock.stamp(t));
    EXPECT_EQ(stamps, c.stamps);
    EXPECT_EQ(clock.origin(), c.origin);
  }
}

// A frame's own duration is used even when it differs from the spacing (41 ms against 40) or is
// long (59 s). With a duration of 0, or one of 858993 s, the distance between the last two stamps
// is taken instead, and with a single frame there is no such distance, so one frame at 25 fps, 40
// ms, is the answer.
TEST(FrameClock, AFrameLastsWhatItsInputSaysUnlessThatIsAbsurd) {
  const VideoTiming ms_at_25{{25, 1}, {1, 1000}};
  const struct {
    const char* name;
    std::vector<int64_t> timestamps;
    int64_t shown;  // input time base, microseconds
    // In ticks of the output's time base, here milliseconds.
    int64_t duration;
  } cases[] = {
      {"its own", {0, 40}, 41000, 41},
      {"none: as long as the one before", {0, 50}, 0, 50},
      {"a long one", {0, 40}, 59'000'000, 59000},
      {"absurd: as long as the one before", {0, 33}, 858993'000'000, 33},
      {"the only one: a frame at the rate", {0}, 0, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameClock clock({1, 1000000}, kNone, ms_at_25);
    // The table's timestamps are milliseconds and this clock's input runs in microseconds. The
    // stamps themselves are not checked here; the calls only give the clock its history.
    for (int64_t t : c.timestamps) (void)clock.stamp(t * 1000);
    // Asked after the last stamp, so the answer is for the last frame in the list.
    EXPECT_EQ(clock.duration(c.shown), c.duration);
  }
}

// The first three rationals are what the stream claims, with a zero numerator for a field that
// says nothing. The last two are the frame rate and output clock expected for the named container
// format.
struct TimingCase {
  const char* name;
  AVRational avg, base, time_base;
  const char* format;
  AVRational rate, chosen;
};

// Compares values and not terms, so 2/100 equals 1/50.
bool same(AVRational a, AVRational b) { return av_cmp_q(a, b) == 0; }

// The average rate is taken if plausible, then the base rate, then 30 fps. The input's clock is
// kept unless it is too coarse, as 1/10 s is for frames of 1/30 s, which then get 1/30. One finer
// than needed, such as 1/1000000000, becomes 1/90000, and a missing one becomes a tick per frame.
// AVI gets a tick per frame even from a usable clock: 1001/30000 in place of 1/90000.
TEST(ChooseVideoTiming, TheInputsRateOnAClockThatTellsItsFramesApart) {
  const TimingCase cases[] = {
      {"29.97 in MP4", {30000, 1001}, {30000, 1001}, {1, 30000}, "mp4", {30000, 1001}, {1, 30000}},
      {"23.976 in Matroska",
       {24000, 1001},
       {24000, 1001},
       {1, 1000},
       "mp4",
       {24000, 1001},
       {1, 1000}},
      {"into AVI: a tick per frame",
       {30000, 1001},
       {30000, 1001},
       {1, 90000},
       "avi",
       {30000, 1001},
       {1001, 30000}},
      {"187 fps kept", {187, 1}, {187, 1}, {1, 11968}, "matroska", {187, 1}, {1, 11968}},
      {"0.4 fps", {2, 5}, {2, 5}, {1, 1000}, "mp4", {2, 5}, {1, 1000}},
      {"clock coarser than a frame", {30, 1}, {30, 1}, {1, 10}, "mp4", {30, 1}, {1, 30}},
      {"clock needlessly fine", {25, 1}, {25, 1}, {1, 1000000000}, "mp4", {25, 1}, {1, 90000}},
      {"clock unreduced", {25, 1}, {25, 1}, {2, 100}, "mp4", {25, 1}, {1, 50}},
      {"no clock", {25, 1}, {25, 1}, {0, 1}, "mp4", {25, 1}, {1, 25}},
      {"absurd average: the base rate", {1, 858993}, {30, 1}, {1, 1000}, "mp4", {30, 1}, {1, 1000}},
      {"no average", {0, 0}, {25, 1}, {1, 1000}, "mp4", {25, 1}, {1, 1000}},
      {"nothing plausible", {0, 1}, {90000, 1}, {1, 90000}, "mpegts", {30, 1}, {1, 90000}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    AVFormatContext* context = avformat_alloc_context();
    ASSERT_NE(context, nullptr);
    // The stream belongs to the context and is freed with it.
    AVStream* stream = avformat_new_stream(context, nullptr);
    ASSERT_NE(stream, nullptr);
    stream->avg_frame_rate = c.avg;
    stream->r_frame_rate = c.base;
    stream->time_base = c.time_base;
    const VideoTiming t = choose_video_timing(stream, av_guess_format(c.format, nullptr, nullptr));
    // The timing was returned by value, so nothing below needs the stream any more.
    avformat_free_context(context);
    EXPECT_TRUE(same(t.rate, c.rate)) << t.rate.num << "/" << t.rate.den;
    EXPECT_TRUE(same(t.time_base, c.chosen)) << t.time_base.num << "/" << t.time_base.den;
  }
}

// A clip, stabilised into every container of the table.
struct ClipCase {
  const char* name;
  const char* extension;
  MediaSpec media;
  double period = 0;  // seconds of the last frame; 0: one at the clip's rate
};

// GoogleTest finds this by its name and prints the clip's name with a failure, not the bytes of
// the struct.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest takes only letters, digits and underscores in a parameter's name, so "29.97 fps"
// becomes 29_97_fps. Names must still differ after this replacement.
std::string case_name(const testing::TestParamInfo<ClipCase>& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
  return name;
}

// When each decoded frame is shown, in seconds, in presentation order.
std::vector<double> shown_at(const MediaInfo& m) {
  std::vector<double> times;
  for (int64_t p : m.video_pts) {
    // A frame without a stamp is left out, so the list can be shorter than the frame count; the
    // test compares list sizes before it compares times.
    if (p != AV_NOPTS_VALUE)
      times.push_back(static_cast<double>(p) * m.time_base_num / m.time_base_den);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Seconds from the first frame.
std::vector<double> from_first(std::vector<double> times) {
  // Runs from the back so that times[0] keeps its value until every other entry has used it: 2, 3,
  // 5 becomes 0, 1, 3. Going forwards would make it zero first and leave the rest unshifted. An
  // empty list skips the loop.
  for (size_t i = times.size(); i-- > 0;) times[i] -= times[0];
  return times;
}

double tick_of(const MediaInfo& m) {
  return static_cast<double>(m.time_base_num) / m.time_base_den;
}

class OutputTiming : public testing::TestWithParam<ClipCase> {};

// Writes the clip, reads it back for its real times, then stabilises it into six containers with
// default options and compares each result with the input. The times come from the written file
// and not from the spec, so rounding done by the input's container is not blamed on the
// stabiliser.
TEST_P(OutputTiming, EveryFrameShowsAtItsInputTimeWithTheSoundInPlace) {
  const ClipCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.file(std::string("in.") + c.extension);
  std::string error;
  ASSERT_TRUE(make_test_media(in, c.media, &error)) << error;
  MediaInfo src;
  ASSERT_TRUE(read_media_info(in, &src, &error)) << error;
  ASSERT_EQ(src.video_frames, c.media.frames);
  const std::vector<double> src_times = from_first(shown_at(src));
  // How long the last frame lasts, needed for the play time. At 30000/1001 fps it is about 0.0334
  // s; a clip whose stated rate is nonsense gives its own period.
  const double frame =
      c.period > 0 ? c.period : static_cast<double>(c.media.fps_den) / c.media.fps_num;

  StabilizeOptions options;
  default_options(&options);
  for (const char* ext : {"mp4", "mov", "m4v", "mkv", "avi", "ts"}) {
    SCOPED_TRACE(ext);
    const std::string out = dir.file(std::string("out.") + ext);
    const StabilizeRun run =
        run_stabilize(in, out, options, c.media.frames, c.media.width, c.media.height);
    // A failed ASSERT leaves the whole test, so the containers after this one are not tried for
    // the clip.
    ASSERT_EQ(run.state, JOB_DONE) << run.error;
    EXPECT_EQ(play_errors(out), "");
    MediaInfo info;
    ASSERT_TRUE(read_media_info(out, &info, &error)) << error;
    ASSERT_EQ(info.video_frames, src.video_frames);
    EXPECT_EQ(run.frames, info.video_frames);

    // Each frame shown when its input frame was, up to the coarser clock.
    const std::vector<double> at = shown_at(info);
    const std::vector<double> times = from_first(at);
    ASSERT_EQ(times.size(), src_times.size());
    // Rounding to the nearest tick moves a time by half a tick at most, and the coarser clock
    // decides. From 1 ms ticks to a tick of 1001/24000 s that allows about 20.9 ms. The 1e-6
    // absorbs floating-point error.
    const double half_tick = std::max(tick_of(src), tick_of(info)) / 2 + 1e-6;
    for (size_t i = 0; i < times.size(); ++i) {
      ASSERT_NEAR(times[i], src_times[i], half_tick) << "frame " << i;
    }
    // The document tells the play time: to the end of the last frame.
    EXPECT_NEAR(run.duration_s, src_times.back() + frame, half_tick + 0.001);
    if (src.audio_streams == 0) continue;
    // The sound ends where it ended against the picture, whether it began
    // with it, later or earlier (what came before the picture is cut). AVI
    // cannot mark a short last AAC frame, so there the sound may end up to
    // one frame of it later.
    const double audio_frame = 1024.0 / src.audio_rate;
    // How much later the sound ends in the output than in the input, each measured from its own
    // first picture; negative means earlier. It needs at.front(), as from_first() has dropped the
    // absolute start. If the input's picture begins at 0.4 s and its sound ends at 2.4 s, the
    // output's sound should end 2.0 s after its first picture.
    const double late = info.audio_end - at.front() - (src.audio_end - src.video_start);
    // The longer of a picture frame and an AAC frame: at 29.97 fps and 48000 Hz that is 33.4 ms
    // against 21.3 ms.
    const double tolerance = std::max(frame, audio_frame);
    EXPECT_GE(late, -tolerance);
    EXPECT_LE(late, tolerance + (std::string(ext) == "avi" ? audio_frame : 0.0))
        << "input sound " << src.audio_start << " to " << src.audio_end << " s, picture from "
        << src.video_start << " s; output sound " << info.audio_start << " to " << info.audio_end
        << " s, picture from " << at.front() << " s";
  }
}

// Small pictures keep the long clips quick; the sound is a real AAC stream.
MediaSpec small(int frames, int fps_num, int fps_den) {
  return {.width = 64,
          .height = 64,
          .frames = frames,
          .fps_num = fps_num,
          .fps_den = fps_den,
          .audio_rate = 48000,
          .audio_channels = 1};
}

// Lets a table row change further fields in place: adjust gets the finished spec by reference
// before it is returned.
template <typename F>
MediaSpec small(int frames, int fps_num, int fps_den, F&& adjust) {
  MediaSpec m = small(frames, fps_num, fps_den);
  adjust(m);
  return m;
}

const ClipCase kClips[] = {
    {"29.97 fps", "mp4", small(2000, 30000, 1001)},
    {"23.976 fps in Matroska", "mkv", small(1500, 24000, 1001)},
    {"variable rate with gaps", "mkv",
     small(120, 30, 1,
           [](MediaSpec& m) {
             // Two frames missing after every ten, and some jitter.
             m.frame_time = [](int k) { return (k + (k / 10) * 2) / 30.0 + (k % 3) * 0.004; };
           })},
    {"187 fps", "mp4", small(374, 187, 1)},
    // A frame lasts 2.5 s: sound at a lower rate is just as telling.
    {"0.4 fps", "mp4", small(8, 2, 5, [](MediaSpec& m) { m.audio_rate = 16000; })},
    {"AVI spanning longer than its rate", "avi",
     small(40, 15, 1, [](MediaSpec& m) { m.frame_time = [](int k) { return k * 7 / 15.0; }; })},
    {"sound starting half a second late", "mkv",
     small(60, 30, 1, [](MediaSpec& m) { m.audio_start = 0.5; })},
    {"picture starting 0.4 s late", "mkv",
     small(60, 30, 1,
           [](MediaSpec& m) {
             // Sixty frames at 30 fps from 0.4 s on end at 2.4 s, the length given to the sound
             // below.
             m.frame_time = [](int k) { return 0.4 + k / 30.0; };
             m.audio_seconds = 2.4;
           })},
    // The last frame claims to last ten days, so the container's duration
    // and average rate are nonsense too.
    {"absurd timing fields", "mkv",
     small(36, 1, 858993,
           [](MediaSpec& m) {
             // The frames are really 1/30 s apart, whatever the rate above says, so the case
             // passes 1 / 30.0 as its period.
             m.frame_time = [](int k) { return k / 30.0; };
             m.audio_rate = m.audio_channels = 0;
           }),
     1 / 30.0},
};

INSTANTIATE_TEST_SUITE_P(Clips, OutputTiming, testing::ValuesIn(kClips), case_name);

}  // namespace

namespace {

// The picture itself is the warp's whatever the timing: two clips of the
// same frames, one evenly spaced and one with gaps, stabilised along the
// same path, decode to the same pictures when the encoder keeps them whole.
TEST(OutputTiming, PicturesDoNotDependOnTheTiming) {
  TempDir dir;
  // FFV1 is lossless, so both input files hold exactly the same pixels and any difference in the
  // results comes from the stabilising.
  MediaSpec even{.width = 96,
                 .height = 64,
                 .frames = 40,
                 .video_codec = "ffv1",
                 .camera = shaky_camera(3.0, 0.01, 9)};
  MediaSpec gaps = even;
  // Three frame times are skipped after every seven frames: frame 6 shows at 6/30 s and frame 7 at
  // 10/30 s.
  gaps.frame_time = [](int k) { return (k + (k / 7) * 3) / 30.0; };
  const std::string a = dir.file("even.mkv"), b = dir.file("gaps.mkv");
  ASSERT_TRUE(make_test_media(a, even));
  ASSERT_TRUE(make_test_media(b, gaps));
  // A path that moves, turns and zooms, so every kernel has work.
  std::vector<CameraPose> path;
  // Each pose depends on the frame's number and not on its time, so a frame gets the same pose in
  // both clips.
  for (int k = 0; k < even.frames; ++k)
    path.push_back({3.0 * std::sin(k * 0.7), 2.0 * k, 0.02 * std::cos(k)});
  const std::string trf = dir.file("path.trf");
  ASSERT_TRUE(write_transforms(trf.c_str(), path.data(), even.frames, 96, 64, 30.0).ok());
  StabilizeOptions options;
  default_options(&options);
  copy_text(options.transforms, trf.c_str());
  options.crf = 0;  // lossless
  std::vector<std::vector<uint8_t>> pictures[2];
  int index = 0;
  for (const std::string& in : {a, b}) {
    const std::string out = in + ".out.mp4";
    const StabilizeRun run = run_stabilize(in, out, options, even.frames, 96, 64);
    ASSERT_EQ(run.state, JOB_DONE) << run.error;
    int w = 0, h = 0;
    ASSERT_TRUE(decode_gray_frames(out, &pictures[index++], &w, &h));
  }
  // Without this, two empty results would count as equal.
  ASSERT_EQ(pictures[0].size(), static_cast<size_t>(even.frames));
  // The first and last pictures must differ, so an output that repeats one still picture cannot
  // pass.
  EXPECT_NE(pictures[0].front(), pictures[0].back());
  // Compared inside EXPECT_TRUE, so a mismatch does not print every pixel.
  EXPECT_TRUE(pictures[0] == pictures[1]);
}

}  // namespace
