/*
 * Runs the stabilize job end to end on small generated clips and judges it by what is left on
 * disk. A test makes a clip, analyses it into a transforms file, renders it, then decodes the
 * output or compares it with a plan computed afresh from the same transforms. The analysis has to
 * come before the render of the same input, unless the options name a transforms file; a render
 * that finds neither fails. Tests that act during a run start the job themselves and poll its
 * session, and they must copy what they need out of the session before releasing it.
 */
#include "render/stabilize_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include "analysis/analysis_pass.h"
#include "common/av_owners.h"
#include "common/text.h"
#include "io/transforms_file.h"
#include "jobs/session.h"
#include "jobs/testing.h"
#include "morvane.h"
#include "render/camera_path.h"
#include "render/framing.h"
#include "render/path_planner.h"
#include "support/clip_writer.h"
#include "support/job_harness.h"
#include "support/local_names.h"
#include "support/media_read.h"
#include "support/pipe_reader.h"
#include "support/render_job.h"
#include "support/shared_dir.h"
#include "support/temp_dir.h"

namespace {

// Mean length of the frame-to-frame translation along a camera path.
double mean_step(const std::vector<CameraPose>& path) {
  // Adds up the distances between neighbouring poses and divides by their number, one less than
  // the poses; the angle plays no part. Poses (0,0), (3,4), (3,4) give steps of 5 and 0, so a mean
  // of 2.5. The path needs at least two poses, since a single one would divide zero by zero.
  double sum = 0;
  for (size_t k = 1; k < path.size(); ++k) {
    sum += std::hypot(path[k].x - path[k - 1].x, path[k].y - path[k - 1].y);
  }
  return sum / static_cast<double>(path.size() - 1);
}

// Plays the whole file with the command-line tool, as a user would.
bool ffmpeg_decodes(const std::string& path) {
  int rc = -1;
  // With "-v error" the tool prints nothing but errors, and "2>&1" puts them into the captured
  // text. Both the text and the exit status are tested, because ffmpeg can report damaged frames
  // and still exit with 0.
  const std::string errors =
      command_output("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &rc);
  if (!errors.empty()) ADD_FAILURE() << path << ": " << errors;
  return rc == 0 && errors.empty();
}

// Returns a pointer into side data the stream owns, or null when there is no matrix. It lasts only
// as long as the opened file, so rotation_of turns it into an angle before its InputPtr goes out
// of scope.
const uint8_t* display_matrix_of(const AVStream* st) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
  const AVPacketSideData* sd = av_packet_side_data_get(
      st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  return sd ? sd->data : nullptr;
#else
  return av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
#endif
}

// Copies a file's streams into an MP4 whose video stream carries a rotation.
bool remux_with_rotation(const std::string& in, const std::string& out, double degrees) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, in.c_str(), nullptr, nullptr) < 0) return false;
  // Ownership passes to the smart pointer right after the open succeeds, so each early return
  // below closes the file. A failed avformat_open_input frees its context itself, which is why the
  // return above has nothing to release.
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
  AVFormatContext* raw_out = nullptr;
  if (avformat_alloc_output_context2(&raw_out, nullptr, "mp4", out.c_str()) < 0) return false;
  OutputPtr output(raw_out);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* st = avformat_new_stream(output.get(), nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, input->streams[i]->codecpar) < 0) return false;
    // The copied tag belongs to the source container and may mean nothing in MP4; zero lets the
    // muxer choose its own.
    st->codecpar->codec_tag = 0;
    // Only a hint: writing the header may replace it with a time base the muxer prefers.
    st->time_base = input->streams[i]->time_base;
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    int32_t matrix[9];
    av_display_rotation_set(matrix, degrees);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    // The new entry and its 36 bytes (nine 32-bit values) belong to the stream's codec parameters,
    // so the local matrix is copied in and nothing is freed here.
    AVPacketSideData* sd =
        av_packet_side_data_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                                AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix, 0);
    if (!sd) return false;
    memcpy(sd->data, matrix, sizeof matrix);
#else
    uint8_t* sd = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix);
    if (!sd) return false;
    memcpy(sd, matrix, sizeof matrix);
#endif
  }
  if (avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  if (avformat_write_header(output.get(), nullptr) < 0) return false;
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    int i = packet->stream_index;
    // Output streams were created one for one in input order, so the same index serves both files.
    // The output time base is read here, after the header was written, because the muxer may have
    // changed it; timestamps left in the input's units would play at the wrong speed.
    av_packet_rescale_ts(packet.get(), input->streams[i]->time_base, output->streams[i]->time_base);
    // The muxer takes over the packet's data and leaves the packet blank, so one packet serves the
    // whole loop.
    if (av_interleaved_write_frame(output.get(), packet.get()) < 0) return false;
  }
  return av_write_trailer(output.get()) >= 0;
}

// Rotation of the first video stream in degrees; NaN when it has none.
double rotation_of(const std::string& path) {
  AVFormatContext* raw = nullptr;
  // Failures give NaN as well. Any comparison with NaN is false, so an EXPECT_NEAR on the result
  // fails instead of passing by accident.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return NAN;
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return NAN;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const uint8_t* m = display_matrix_of(input->streams[i]);
    return m ? av_display_rotation_get(reinterpret_cast<const int32_t*>(m)) : NAN;
  }
  return NAN;
}

// What a finished stabilize job reported, copied out of its session so that it can still be
// checked after the session has been released.
struct Outcome {
  int state = 0;
  std::string error;
  int frames = 0;
  double duration_s = 0;
  double crop_percent = 0;
  int64_t output_bytes = 0;
  int64_t elapsed_ms = 0;
  std::string transforms_path;
};

// The fixture is built anew for each test, so neither the directory nor the list of leftovers
// carries over. Clips and most outputs live in dir_; files that a job named itself are gathered in
// leftovers_ and removed at the end.
class StabilizePass : public ::testing::Test {
 protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
  void TearDown() override {
    // The result of remove is ignored on purpose: analyze and stabilize can both list the same
    // transforms file, and a failed job may list a path that was never written.
    for (const std::string& f : leftovers_) remove(f.c_str());
  }

  std::string make(const std::string& name, const MediaSpec& media) {
    std::string path = dir_.file(name);
    std::string error;
    // ASSERT macros return without a value and so cannot be used in a function that returns one. A
    // clip that could not be made is reported here, and its path is returned all the same.
    EXPECT_TRUE(make_test_media(path, media, &error)) << name << ": " << error;
    return path;
  }

  // Analyses an input to its end; returns its transforms path ("" on failure).
  std::string analyze(const std::string& input) {
    int slot = start_job("analyze", analyze_thread, {.input = input});
    EXPECT_GE(slot, 0);
    Session* s = session_of(slot);
    int state = wait_ended(slot);
    // Copied before the release below, after which the session must not be read. The path is
    // listed for removal whatever the state, so a failed analysis that left a file behind is
    // cleaned up too.
    std::string trf = s->transforms_path;
    leftovers_.push_back(trf);
    leftovers_.push_back(s->tmp_settings_path);
    EXPECT_EQ(state, JOB_DONE) << input << ": " << s->error;
    session_release(slot);
    // The empty string lets callers stop with ASSERT_FALSE(empty()). Many callers drop the path
    // itself, because a later stabilize of the same input finds the analysis on its own.
    return state == JOB_DONE ? trf : "";
  }

  // Returns while the job is still running. The caller has to wait for its end, list its
  // transforms path in leftovers_ and release it. With cancel_first the job is already cancelled
  // when it begins, which a cancel sent after the start could not guarantee.
  int start(const std::string& input, const std::string& output,
            const StabilizeOptions& options = default_stabilize_options(),
            bool cancel_first = false) {
    int slot = start_job(
        "stabilize", stabilize_thread,
        {.input = input, .output = output, .options = options, .cancel_first = cancel_first});
    EXPECT_GE(slot, 0);
    return slot;
  }

  // Runs a stabilize job to its end and frees it.
  Outcome stabilize(const std::string& input, const std::string& output,
                    const StabilizeOptions& options = default_stabilize_options()) {
    int job = start(input, output, options);
    Outcome o;
    // The wait comes first, because the job's own thread fills in the fields read below while it
    // runs.
    o.state = wait_ended(job);
    const Session* s = session_of(job);
    o.error = s->error;
    o.frames = s->frames;
    o.duration_s = s->duration_s;
    o.crop_percent = s->crop_percent;
    o.output_bytes = s->output_bytes;
    o.elapsed_ms = s->elapsed_ms;
    o.transforms_path = s->transforms_path;
    leftovers_.push_back(s->transforms_path);
    session_release(job);
    return o;
  }

  TempDir dir_;
  std::vector<std::string> leftovers_;
};

// Measures steadiness by analysing the output again, just as the input was analysed, rather than
// trusting the job's own figures. The reported crop is then checked against a plan made here from
// the input's poses.
TEST_F(StabilizePass, JitterIsAtLeastHalvedAndCropMatchesThePath) {
  const MediaSpec media{
      .width = 160, .height = 120, .frames = 40, .camera = shaky_camera(3.0, 0.004, 7)};
  std::string in = make("shaky.mp4", media);
  std::string in_trf = analyze(in);
  ASSERT_FALSE(in_trf.empty());

  std::string out = dir_.file("steady.mp4");
  Outcome o = stabilize(in, out);
  ASSERT_EQ(o.state, JOB_DONE) << o.error;
  EXPECT_EQ(o.frames, media.frames);

  std::vector<CameraPose> raw, after;
  ASSERT_TRUE(read_transforms(in_trf.c_str(), raw).ok());
  std::string out_trf = analyze(out);
  ASSERT_TRUE(read_transforms(out_trf.c_str(), after).ok());
  // A mean step of 4 pixels before, for example, allows at most 2 after.
  EXPECT_LE(mean_step(after), 0.5 * mean_step(raw))
      << "before " << mean_step(raw) << " after " << mean_step(after);

  // Repeats the job's planning. The 5 has to equal the strength in the default options, which the
  // job ran with, and the size has to be the clip's. If either drifts, the crop compared below no
  // longer describes the same path.
  const ShotPlan planned = plan_shots(raw, 5, PATH_AVERAGE, 160, 120);
  std::vector<WarpTransform> warps = warp_transforms(planned.raw, planned.plan.path);
  Framing need = compute_zoom(warps.data(), static_cast<int>(warps.size()), 160, 120, 0);
  EXPECT_GT(need.crop_percent, 0.0);
  EXPECT_DOUBLE_EQ(o.crop_percent, need.crop_percent);
}

// A still camera stays still whatever moves before it: nothing a still
// scene shows makes the render move or crop the picture, and pairs it could
// not measure leave it where it was.
TEST_F(StabilizePass, AStillCameraIsLeftStill) {
  // A lambda without captures converts to the plain function pointer that MediaSpec takes. It is
  // called with a frame number: the foreground starts at 0 and has moved 9 * 15 = 135 pixels by
  // the last of the 16 frames, in a picture 320 wide.
  const struct {
    const char* name;
    FrameLook (*look)(int);
  } cases[] = {
      {"sprites on black", [](int) { return FrameLook{.kind = SceneKind::kSprites}; }},
      {"a foreground walking across",
       [](int k) { return FrameLook{.foreground_share = 0.5, .foreground_x = 9.0 * k}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in =
        make("still.mp4", {.width = 320, .height = 240, .frames = 16, .look = c.look});
    // Both cases write their clip to the same name, so each one is analysed again; the analysis of
    // the case before describes another picture.
    ASSERT_FALSE(analyze(in).empty());
    const Outcome o = stabilize(in, dir_.file("out.mp4"));
    ASSERT_EQ(o.state, JOB_DONE) << o.error;
    EXPECT_LT(o.crop_percent, 0.05);  // the fill margin alone
    std::vector<CameraPose> raw;
    ASSERT_TRUE(read_transforms(o.transforms_path.c_str(), raw).ok());
    const ShotPlan planned = plan_shots(raw, 5, PATH_AVERAGE, 320, 240);
    // Compared exactly and not within a tolerance: the planned path has to equal the measured one
    // pose for pose, or the picture would be resampled although the camera never moved.
    for (const WarpTransform& w : warp_transforms(planned.raw, planned.plan.path)) {
      EXPECT_EQ(w.dx, 0.0);
      EXPECT_EQ(w.dy, 0.0);
      EXPECT_EQ(w.angle, 0.0);
    }
  }
}

// One analysis serves all the outputs, because a finished job leaves it in place for the next one.
// The refused container comes last, with the analysis still there, so that only the container can
// be the reason for the failure.
TEST_F(StabilizePass, EveryContainerOfTheTablePlays) {
  const MediaSpec media{
      .frames = 30, .camera = shaky_camera(2.0, 0.002), .audio_rate = 48000, .audio_channels = 2};
  std::string in = make("in.mp4", media);
  ASSERT_FALSE(analyze(in).empty());

  for (const char* ext : {"mp4", "mov", "m4v", "mkv", "avi", "ts"}) {
    SCOPED_TRACE(ext);
    std::string out = dir_.file(std::string("out.") + ext);
    Outcome o = stabilize(in, out);
    ASSERT_EQ(o.state, JOB_DONE) << o.error;
    EXPECT_EQ(o.frames, media.frames);
    EXPECT_TRUE(ffmpeg_decodes(out));
    MediaInfo info;
    ASSERT_TRUE(read_media_info(out, &info));
    EXPECT_EQ(info.video_frames, o.frames);
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.audio_codec, "aac");
    // The spec above gives no size, so 160x120 are the defaults of MediaSpec. The output keeps the
    // input's size even though the picture is cropped.
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 120);
  }

  std::string webm = dir_.file("out.webm");
  Outcome o = stabilize(in, webm);
  EXPECT_EQ(o.state, JOB_FAILED);
  EXPECT_EQ(o.error,
            "WebM (.webm) cannot hold H.264 video: use .mp4, .mov, .m4v, .mkv, .avi or .ts");
  EXPECT_FALSE(file_exists(webm));
}

TEST_F(StabilizePass, StoresTheStatisticsOfTheOutput) {
  const MediaSpec media{.frames = 24, .fps_num = 24, .camera = shaky_camera(2.0, 0.0)};
  std::string in = make("in.mp4", media);
  ASSERT_FALSE(analyze(in).empty());
  std::string out = dir_.file("out.mkv");
  Outcome o = stabilize(in, out);
  ASSERT_EQ(o.state, JOB_DONE) << o.error;
  EXPECT_EQ(o.frames, 24);
  // 24 frames at 24 frames per second last exactly one second. A rate other than the usual 30
  // shows that the duration follows the input's own rate.
  EXPECT_DOUBLE_EQ(o.duration_s, 1.0);
  EXPECT_GE(o.elapsed_ms, 0);
  // The size is taken from the finished file, so the job must have measured its output after the
  // trailer was written.
  FILE* f = fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  EXPECT_EQ(o.output_bytes, ftell(f));
  fclose(f);
  MediaInfo info;
  ASSERT_TRUE(read_media_info(out, &info));
  EXPECT_EQ(info.video_frames, 24);
}

TEST_F(StabilizePass, ResultDocumentThroughThePublicCalls) {
  std::string in = make("in.mp4", {.frames = 30, .camera = shaky_camera(3.0, 0.003)});
  std::string out = dir_.file("out.mov");

  const char* json = nullptr;
  // Has to run before the analysis below, since it checks what a caller gets without one: 0 as the
  // result, a message from morvane_last_error, and no output file.
  ASSERT_EQ(morvane_stabilize(in.c_str(), out.c_str(), nullptr, &json), 0);
  EXPECT_STREQ(morvane_last_error(), "no transforms — run analyze first");
  EXPECT_FALSE(file_exists(out));

  ASSERT_EQ(morvane_analyze(in.c_str(), nullptr, &json), 1) << morvane_last_error();
  std::cmatch files;
  // The match holds pointers into the json text rather than copies. Both paths are therefore used
  // up before json is handed to the next public call.
  ASSERT_TRUE(std::regex_search(
      json, files, std::regex(R"re("transforms_path":"([^"]*)","settings_path":"([^"]*)")re")))
      << json;
  leftovers_.push_back(files[1]);
  leftovers_.push_back(files[2]);
  std::vector<CameraPose> raw;
  ASSERT_TRUE(read_transforms(files[1].str().c_str(), raw).ok());
  // The 6 must match the strength passed as JSON below. It differs from the 5 that the default
  // options stand for, so the crop compared at the end is that of the requested strength.
  const ShotPlan planned = plan_shots(raw, 6, PATH_AVERAGE, 160, 120);
  std::vector<WarpTransform> warps = warp_transforms(planned.raw, planned.plan.path);
  Framing need = compute_zoom(warps.data(), static_cast<int>(warps.size()), 160, 120, 0);

  ASSERT_EQ(morvane_stabilize(in.c_str(), out.c_str(), "{\"strength\": 6}", &json), 1)
      << morvane_last_error();
  std::cmatch doc;
  // Matches the document from its first character to its last, so a field that is added, moved or
  // printed with other decimals fails here. The duration is 30 frames at 30 per second, 1.000; the
  // elapsed time may be any whole number.
  ASSERT_TRUE(std::regex_match(
      json, doc,
      std::regex(
          R"re(\{"ok":"true","output":"([^"]*)","duration_s":1\.000,"size_mb":(\d+\.\d\d),)re"
          R"re("crop_percent":(\d+\.\d),"frames":30,"elapsed_ms":\d+,"audio":"none",)re"
          R"re("left_out":"","codec":"h264","pixel_format":"yuv420p"\})re")))
      << json;
  EXPECT_EQ(doc[1].str(), out);
  FILE* f = fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  double mb = static_cast<double>(ftell(f)) / 1048576.0;
  fclose(f);
  // The size is printed with two decimals, so rounding may move it by up to 0.005: 0.1234 prints
  // as 0.12, which is 0.0034 off. The extra 1e-9 covers values that binary fractions cannot hold
  // exactly.
  EXPECT_NEAR(std::stod(doc[2].str()), mb, 0.005 + 1e-9);
  EXPECT_GT(need.crop_percent, 0.0);
  // One decimal here, hence ten times the allowance: 3.14 would print as 3.1, which is 0.04 off.
  EXPECT_NEAR(std::stod(doc[3].str()), need.crop_percent, 0.05 + 1e-9);
  EXPECT_TRUE(ffmpeg_decodes(out));
}

TEST_F(StabilizePass, CancelBeforeTheFirstPacketWritesHeaderAndTrailerOnly) {
  std::string in = make("in.mp4", {.frames = 20});
  ASSERT_FALSE(analyze(in).empty());
  std::string out = dir_.file("out.mp4");
  int job = start(in, out, default_stabilize_options(), true);
  ASSERT_EQ(wait_ended(job), JOB_CANCELLED);
  const Session* s = session_of(job);
  EXPECT_EQ(s->frames, 0);
  EXPECT_EQ(s->duration_s, 0.0);
  // The partial file beside the output holds them; the output never existed.
  const std::string part = s->part_path;
  // The partial file outlives the job's end and goes only when the session is released, so it is
  // looked for both before and after that call.
  ASSERT_TRUE(file_exists(part));
  EXPECT_FALSE(file_exists(out));
  MediaInfo info;
  // A file without a single frame may not open as media at all, so a failed read is accepted. If
  // it does open, it must be empty of frames.
  if (read_media_info(part, &info)) {
    EXPECT_EQ(info.video_frames, 0);
  }
  leftovers_.push_back(s->transforms_path);
  session_release(job);
  EXPECT_FALSE(file_exists(part));
  EXPECT_FALSE(file_exists(out));
}

TEST_F(StabilizePass, CancelInTheMiddleStopsWithoutDrainAndRemovesTheFileOnFree) {
  const MediaSpec media{
      .width = 320, .height = 240, .frames = 150, .camera = shaky_camera(2.0, 0.0)};
  std::string in = make("in.mp4", media);
  ASSERT_FALSE(analyze(in).empty());
  std::string out = dir_.file("out.mkv");
  int job = start(in, out);
  Session* s = session_of(job);
  // Far enough in that the encoder has released packets, far from the end.
  while (session_state(s) == JOB_RUNNING && s->frames_done.load() < 60) {
    // The loop also watches the state, so a job that fails early ends the wait instead of hanging
    // the test.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Sets the flag in the session directly; the job notices it only when it next looks, so a few
  // more frames may still pass.
  s->cancel_requested.store(1);
  ASSERT_EQ(wait_ended(job), JOB_CANCELLED);
  EXPECT_LT(s->frames, media.frames);
  EXPECT_LT(s->percent.load(), 100);
  // The trailer was written into the partial file: the frames the encoder
  // had released play, and `frames` counts them; those it still held are
  // lost. It never became the output.
  const std::string part = s->part_path;
  EXPECT_FALSE(file_exists(out));
  EXPECT_TRUE(ffmpeg_decodes(part));
  MediaInfo info;
  ASSERT_TRUE(read_media_info(part, &info));
  EXPECT_GT(info.video_frames, 0);
  EXPECT_EQ(info.video_frames, s->frames);
  // frames_done runs ahead of the frames written, because the encoder holds some back before it
  // releases their packets. A cancelled job does not drain it, so the gap stays open; after a
  // drain the two would meet.
  EXPECT_LT(s->frames, s->frames_done.load());
  leftovers_.push_back(s->transforms_path);
  session_release(job);
  EXPECT_FALSE(file_exists(part));
  EXPECT_FALSE(file_exists(out));
}

// One pairing of clip length and path length, with the way the job must end. The path comes from
// the analysis of a second clip, which is how the two lengths can differ.
struct LengthCase {
  int video_frames;
  int path_frames;
  int state;
  int frames;  // the job's `frames`
  const char* error;
};

TEST_F(StabilizePass, VideoAndPathOfDifferentLengths) {
  const LengthCase cases[] = {
      // Frames past the end of the path reuse its last transform; they are
      // in the output, so they count.
      {20, 10, JOB_DONE, 20, ""},
      {6, 10, JOB_DONE, 6, ""},
      {1, 10, JOB_FAILED, 1, "no frames encoded"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.video_frames << " frames, path of " << c.path_frames);
    std::string trf =
        analyze(make("path.mp4", {.frames = c.path_frames, .camera = shaky_camera(2.0, 0.0)}));
    ASSERT_FALSE(trf.empty());
    std::string in =
        make("video.mp4", {.frames = c.video_frames, .camera = shaky_camera(2.0, 0.0)});
    StabilizeOptions options = default_stabilize_options();
    // Names the other clip's transforms. The video itself is never analysed, so the job can only
    // take its path from here.
    copy_text(options.transforms, trf.c_str());
    std::string out = dir_.file("out.mp4");
    Outcome o = stabilize(in, out, options);
    ASSERT_EQ(o.state, c.state) << o.error;
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.frames, c.frames);
    // The statistics are filled in for the failing case too: its single frame counts as 1/30 of a
    // second. The others give 20/30 and 6/30.
    EXPECT_DOUBLE_EQ(o.duration_s, c.frames / 30.0);
    // After the failure out.mp4 is still the six-frame video of the case before, so reading it
    // would say nothing about this run.
    if (c.state != JOB_DONE) continue;
    MediaInfo info;
    ASSERT_TRUE(read_media_info(out, &info));
    EXPECT_EQ(info.video_frames, c.video_frames);
  }
}

// An input that cannot be stabilized, or an output that cannot be opened, with the message
// expected. `analysed` says whether the clip is analysed first, so that a missing analysis is not
// what stops the job.
struct StartFailure {
  const char* name;
  int width, height;
  const char* codec;
  bool analysed;
  const char* output;  // relative to the test directory unless absolute
  const char* error;   // %s stands for the output path
};

// The two small clips are not analysed and still must fail for their size, so the size is checked
// before the transforms are looked for. A width of 63 is odd, which x264 refuses for 4:2:0
// pictures, so that clip is coded with ffv1.
TEST_F(StabilizePass, StartFailuresLeaveAnExistingOutputAlone) {
  const StartFailure cases[] = {
      {"too narrow", 63, 120, "ffv1", false, "out.mp4", "unsupported video 63x120 (need >=64)"},
      {"too low", 160, 62, "", false, "out.mp4", "unsupported video 160x62 (need >=64)"},
      {"container without H.264", 160, 120, "", true, "out.webm",
       "WebM (.webm) cannot hold H.264 video: use .mp4, .mov, .m4v, .mkv, .avi or .ts"},
      {"no analysis", 160, 120, "", false, "out.mp4", "no transforms — run analyze first"},
      {"unwritable directory", 160, 120, "", true, "missing_dir/out.mp4",
       "cannot open output file %s"},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in =
        make(std::string(c.name) + ".mkv",
             {.width = c.width, .height = c.height, .frames = 10, .video_codec = c.codec});
    if (c.analysed) {
      ASSERT_FALSE(analyze(in).empty());
    }
    std::string out = dir_.file(c.output);
    // In the cases that write to out.mp4 a file is already there, and its text shows whether the
    // job touched it. The other two outputs start out absent.
    bool existing = std::string(c.output) == "out.mp4";
    if (existing) write_file(out, "keep");
    std::string expected = c.error;
    size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, out);
    Outcome o = stabilize(in, out);
    EXPECT_EQ(o.state, JOB_FAILED);
    EXPECT_EQ(o.error, expected);
    if (existing) {
      EXPECT_EQ(read_file(out), "keep");
    }
  }
}

TEST_F(StabilizePass, AnOutputThatIsTheInputFailsAndLeavesTheInputWhole) {
  std::string in = make("in.mp4", {.frames = 10});
  std::string trf = analyze(in);
  ASSERT_FALSE(trf.empty());
  const std::string before = read_file(in);
  StabilizeOptions options = default_stabilize_options();
  // The transforms are named because each of the three runs fails, and a failed job loses the
  // analysis remembered for its input. Relying on that, the later runs would stop for lack of
  // transforms instead of for the output.
  copy_text(options.transforms, trf.c_str());
  // The same file under another spelling, or through a link, is caught too.
  const std::string link = dir_.file("link.mp4");
  ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
  for (const std::string& out : {in, dir_.path() + "/./in.mp4", link}) {
    SCOPED_TRACE(out);
    Outcome o = stabilize(in, out, options);
    EXPECT_EQ(o.state, JOB_FAILED);
    EXPECT_EQ(o.error, "output is the input file");
    EXPECT_EQ(read_file(in), before);
  }
}

// Without an analysis and without options naming a file, a job looks only
// at names of its own: never at a file that another program left at the
// names every process once shared (numbered per process from 1 in /tmp/).
TEST_F(StabilizePass, WithoutAnAnalysisNoOtherProgramsFileIsRead) {
  // Far from the numbers other processes take.
  jobs_testing::g_next_tmp = static_cast<int32_t>(getpid() % 100000) * 1000;
  std::string in = make("in.mp4", {.frames = 10});
  std::string other = make("other.mp4", {.frames = 10, .camera = shaky_camera(4.0, 0.0)});
  std::string other_trf = analyze(other);
  ASSERT_FALSE(other_trf.empty());
  // Built after the analysis above, so that the counter already includes whatever numbers that job
  // took.
  const std::string shared = "/tmp/mrn_" + std::to_string(jobs_testing::g_next_tmp + 1);
  // Both planted files are usable: one is a copy of real transforms, the other names them. A job
  // that read either would go on to render, so the failure below shows that neither was opened.
  write_file(shared + ".trf", read_file(other_trf));
  write_file(shared + "_settings.json", "{\"transforms\": \"" + other_trf + "\"}\n");
  leftovers_.push_back(shared + ".trf");
  leftovers_.push_back(shared + "_settings.json");

  std::string out = dir_.file("out.mp4");
  Outcome o = stabilize(in, out);
  EXPECT_EQ(o.state, JOB_FAILED) << o.transforms_path;
  EXPECT_EQ(o.error, "no transforms — run analyze first");
  EXPECT_FALSE(file_exists(out));
}

// One NaN in a transforms file would black out every frame whose smoothing
// window holds it; the job fails with the reader's message instead.
TEST_F(StabilizePass, APoseThatIsNotANumberFailsTheJob) {
  std::string in = make("in.mp4", {.frames = 24});
  std::string trf = analyze(in);
  ASSERT_FALSE(trf.empty());
  std::string text = read_file(trf);
  // The space after 12 keeps the search from stopping at a longer number such as 120. Frame 12 of
  // 24 lies in the middle, so frames on both sides of it have sound poses.
  const size_t at = text.find("F 12 ");
  ASSERT_NE(at, std::string::npos);
  // Replaces the text from the start of the record up to its newline, which stays, so the records
  // that follow are still read as lines of their own.
  text.replace(at, text.find('\n', at) - at, "F 12 nan 0.0000 0.0000000");
  const std::string broken = dir_.file("broken.trf");
  write_file(broken, text);
  StabilizeOptions options = default_stabilize_options();
  copy_text(options.transforms, broken.c_str());
  const std::string out = dir_.file("out.mp4");
  Outcome o = stabilize(in, out, options);
  EXPECT_EQ(o.state, JOB_FAILED);
  EXPECT_EQ(o.error, "transforms file " + broken +
                         ": the pose of frame 12 is not a finite number within +-1e12");
  EXPECT_FALSE(file_exists(out));
}

TEST_F(StabilizePass, MissingNamedTransformsFileFailsEvenWithAnAnalysis) {
  std::string in = make("in.mp4", {.frames = 10});
  ASSERT_FALSE(analyze(in).empty());
  std::string out = dir_.file("out.mp4");
  write_file(out, "keep");
  StabilizeOptions options = default_stabilize_options();
  // This file is never created. A name given in the options wins over the analysis made above, and
  // the job does not fall back to that analysis when the file is missing.
  copy_text(options.transforms, dir_.file("none.trf").c_str());
  Outcome o = stabilize(in, out, options);
  EXPECT_EQ(o.state, JOB_FAILED);
  EXPECT_EQ(o.error, "no transforms — run analyze first");
  EXPECT_EQ(read_file(out), "keep");
  // The named file became the job's transforms path, unreadable or not.
  EXPECT_EQ(o.transforms_path, dir_.file("none.trf"));
}

TEST_F(StabilizePass, FullDiskFailsTheJob) {
  const struct {
    int frames;
    const char* error;
  } cases[] = {
      // Still inside the output buffer when the trailer flushes it.
      {10, "write trailer failed"},
      // Overflows the buffer while packets are written.
      {240, "encode error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string in =
        make("in.mp4",
             {.width = 320, .height = 240, .frames = c.frames, .camera = shaky_camera(2.0, 0.0)});
    ASSERT_FALSE(analyze(in).empty());
    // A link to the full device: opening works, every flush fails, and
    // freeing the job removes only the link. MPEG-TS writes nothing in its
    // header.
    std::string out = dir_.file("out.ts");
    // Writes to /dev/full fail with "no space left on device", so the error shows up whenever
    // buffered output is flushed. The length of the clip decides which step that is.
    ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
    Outcome o = stabilize(in, out);
    EXPECT_EQ(o.state, JOB_FAILED);
    EXPECT_EQ(o.error, c.error);
    // Removes the link and not the device. The next case creates a link of the same name, and
    // symlink fails if one is already there.
    remove(out.c_str());
  }
}

// Every file in a directory and below, by name relative to it: what a run
// left behind.
std::vector<std::string> files_in(const std::string& dir) {
  // Directories are listed along with files, and links appear under their own names. The names are
  // sorted because the order of a directory walk is not specified, and callers compare whole
  // lists.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(entry.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fixed seed makes the bytes the same on every run. Each step multiplies and adds modulo 2^32
// and keeps the top eight bits: the first x becomes 87628868, which shifted right by 24 gives 5.
std::string random_bytes(size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  return bytes;
}

// Holds writes of this process to `bytes` per file while it lives, as a full
// disk would; the signal such a write raises is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // The signal is ignored before the limit is lowered, because its default action would kill the
    // whole test process. Once it is ignored, a write past the limit simply fails and the job sees
    // an error.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit keeps its old value, so the destructor can
    // raise the soft one again without special rights.
    const rlimit limited = {bytes, old_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    // Undone in the reverse order: the limit goes first, so there is no moment when it still holds
    // while the signal could kill the process.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// Whatever ends a run early, the file that stood at the output path stays
// as it was, byte for byte, and nothing of the run is left beside it.
TEST_F(StabilizePass, AnUnfinishedRunLeavesWhatStoodAtTheOutput) {
  const MediaSpec media{
      .width = 320, .height = 240, .frames = 90, .camera = shaky_camera(2.0, 0.0)};
  std::string in = make("in.mkv", media);
  // Every case reads this analysis, named in the options.
  StabilizeOptions options = default_stabilize_options();
  copy_text(options.transforms, analyze(in).c_str());
  // analyze returns an empty string on failure, which would leave the option empty and every case
  // below without its transforms.
  ASSERT_NE(options.transforms[0], '\0');
  // 153600 bytes, more than the 65536 that the full-disk case allows per file. It is therefore
  // written before the limit is set, and a file cut short would show.
  const std::string old = random_bytes(150 * 1024);
  const struct {
    const char* name;
    const char* output;
    std::function<void(int job, const std::string& out)> during;  // what happens mid-run
    const char* error;                                            // "" when the job ends cancelled
  } cases[] = {
      // Packets fail once the buffer is flushed, or the trailer does.
      {"full disk", "out.mp4", nullptr, "encode error|write trailer failed"},
      {"cancel", "out.mp4",
       [](int job, const std::string&) {
         Session* s = session_of(job);
         // Waits for 10 of the 90 frames, so that the job is well under way with much left to do;
         // a job that ends early also ends the wait.
         while (session_state(s) == JOB_RUNNING && s->frames_done.load() < 10)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         morvane_cancel(job);
       },
       ""},
      {"container refused", "out.webm", nullptr,
       "WebM (.webm) cannot hold H.264 video: use .mp4, .mov, .m4v, .mkv, .avi or .ts"},
      // The output's place is taken by a directory before the rename.
      {"rename refused", "out.mp4",
       [](int job, const std::string& out) {
         Session* s = session_of(job);
         while (session_state(s) == JOB_RUNNING && s->frames_done.load() < 10)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         // Moves the old file aside and puts a directory with a file in it in its place. A file
         // cannot be renamed over a directory, so the render succeeds and only the last step
         // fails.
         std::filesystem::rename(out, out + ".aside");
         std::filesystem::create_directory(out);
         write_file(out + "/inside", "x");
       },
       "cannot rename output file to %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outputs;
    const std::string out = outputs.file(c.output);
    write_file(out, old);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    int job;
    {
      // The limit covers the whole process, so it lives only in this block: set before the job
      // starts, lifted once the job has ended and before the checks.
      std::unique_ptr<FileSizeLimit> full;
      if (std::string(c.name) == "full disk") full = std::make_unique<FileSizeLimit>(64 * 1024);
      job = start(in, out, options);
      if (c.during) c.during(job, out);
      wait_ended(job);
    }
    const Session* s = session_of(job);
    std::string error = c.error;
    if (const size_t at = error.find("%s"); at != std::string::npos) error.replace(at, 2, out);
    EXPECT_EQ(session_state(s), error.empty() ? JOB_CANCELLED : JOB_FAILED) << s->error;
    if (!error.empty()) {
      // Either of the messages the case names ("a|b").
      const std::string got = s->error;
      // Without a bar the position is npos, and substr(0, npos) is the whole message, so a single
      // message goes through the same comparison.
      const size_t bar = error.find('|');
      EXPECT_TRUE(got == error.substr(0, bar) ||
                  (bar != std::string::npos && got == error.substr(bar + 1)))
          << got;
    }
    leftovers_.push_back(s->transforms_path);
    session_release(job);
    // Only the rename case has both something happening mid-run and an expected error, and there
    // the old file was moved to ".aside". The cancel case has no error and the other two have no
    // action, so for them it is still at the output path.
    const std::string kept = c.during && !error.empty() ? out + ".aside" : out;
    EXPECT_EQ(read_file(kept), old);
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> expected = {c.output};
    if (kept != out)
      expected = {c.output, std::string(c.output) + ".aside", std::string(c.output) + "/inside"};
    std::sort(expected.begin(), expected.end());
    // Listed after the release, which removes the partial file; one left behind would show up as
    // an extra name.
    EXPECT_EQ(files_in(outputs.path()), expected);
  }
}

// A finished output replaces the file at the end of the links, which keep
// pointing where they did; it keeps the replaced file's permissions.
TEST_F(StabilizePass, AnOutputThroughLinksReplacesTheFileTheyPointTo) {
  std::string in = make("in.mp4", {.frames = 12, .camera = shaky_camera(2.0, 0.0)});
  ASSERT_FALSE(analyze(in).empty());
  TempDir outputs;
  std::filesystem::create_directories(outputs.file("sub"));
  std::filesystem::create_directories(outputs.file("real"));
  const std::string target = outputs.file("real/target.mp4");
  write_file(target, "old video");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // The first link is relative and is resolved from the directory it lies in; the second is
  // absolute. The job has to follow both kinds to reach the real file.
  ASSERT_EQ(symlink("sub/middle.mp4", outputs.file("out.mp4").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), outputs.file("sub/middle.mp4").c_str()), 0);

  const std::string out = outputs.file("out.mp4");
  Outcome o = stabilize(in, out);
  ASSERT_EQ(o.state, JOB_DONE) << o.error;
  EXPECT_TRUE(std::filesystem::is_symlink(out));
  EXPECT_EQ(o.output_bytes, static_cast<int64_t>(std::filesystem::file_size(target)));
  MediaInfo info;
  ASSERT_TRUE(read_media_info(out, &info));
  EXPECT_EQ(info.video_frames, 12);
  EXPECT_EQ(std::filesystem::read_symlink(outputs.file("out.mp4")), "sub/middle.mp4");
  EXPECT_EQ(std::filesystem::read_symlink(outputs.file("sub/middle.mp4")), target);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole tree is compared, so neither a partial file beside the target nor one beside either
  // link may remain.
  EXPECT_EQ(
      files_in(outputs.path()),
      (std::vector<std::string>{"out.mp4", "real", "real/target.mp4", "sub", "sub/middle.mp4"}));
}

// Links that would point the output at a file it must not touch are not
// followed: another user's in a shared directory such as /tmp, and one to
// nothing, which would create a file wherever it points.
TEST_F(StabilizePass, LinksThatAreNotFollowedFailTheJobAndTouchNothing) {
  std::string in = make("in.mp4", {.frames = 12, .camera = shaky_camera(2.0, 0.0)});
  // Named in the options: a failed job makes the registry forget its input.
  StabilizeOptions options = default_stabilize_options();
  copy_text(options.transforms, analyze(in).c_str());
  TempDir mine;
  const std::string secret = mine.file("secret");
  write_file(secret, "root only");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  SharedDir shared;
  // Its target is never created, and the listing of `mine` below would show new.mp4 if the job had
  // made it through the link.
  ASSERT_EQ(symlink(mine.file("new.mp4").c_str(), shared.file("dangling.mp4").c_str()), 0);
  const bool planted = can_plant_links() && plant_link(secret, shared.file("out.mp4"), kOtherUser);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"dangling.mp4", "a link to nothing"},
      {"out.mp4", "a link of another user in a shared directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!file_exists(shared.file(c.name)) && !planted) continue;  // not root: no foreign link
    const std::string out = shared.file(c.name);
    Outcome o = stabilize(in, out, options);
    EXPECT_EQ(o.state, JOB_FAILED);
    EXPECT_EQ(o.error, "cannot open output file " + out + ": " + c.reason);
  }
  EXPECT_EQ(read_file(secret), "root only");
  // Besides the listing, which shows that nothing was created, the text checked above shows that
  // the file behind the foreign link was not written.
  EXPECT_EQ(files_in(mine.path()), std::vector<std::string>{"secret"});
  // The caller's own link in the same directory is followed.
  ASSERT_EQ(symlink(mine.file("video.mp4").c_str(), shared.file("own.mp4").c_str()), 0);
  // Created before the job starts, since the link would otherwise point to nothing and be refused
  // like the first case.
  write_file(mine.file("video.mp4"), "old");
  Outcome o = stabilize(in, shared.file("own.mp4"), options);
  EXPECT_EQ(o.state, JOB_DONE) << o.error;
  EXPECT_TRUE(ffmpeg_decodes(mine.file("video.mp4")));
}

// With "overwrite" false a file at the output's place is never replaced:
// neither one that stood there at the start nor one that appears while the
// job renders. The partial file goes with the job.
TEST_F(StabilizePass, WithoutOverwriteAnExistingOutputStays) {
  std::string in = make("in.mp4", {.frames = 60, .camera = shaky_camera(2.0, 0.0)});
  StabilizeOptions options = default_stabilize_options();
  // Named in the options because both runs in the loop fail and would lose the remembered
  // analysis, which the last run still needs.
  copy_text(options.transforms, analyze(in).c_str());
  options.overwrite = 0;
  for (bool appears_later : {false, true}) {
    SCOPED_TRACE(appears_later);
    TempDir outputs;
    const std::string out = outputs.file("out.mp4");
    if (!appears_later) write_file(out, "first");
    const int job = start(in, out, options);
    if (appears_later) {
      Session* s = session_of(job);
      // The output path is free when the job starts and is taken after 5 of the 60 frames. A check
      // made only at the start would miss this file; the job has to look again when it puts its
      // result in place.
      while (session_state(s) == JOB_RUNNING && s->frames_done.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      write_file(out, "first");
    }
    EXPECT_EQ(wait_ended(job), JOB_FAILED);
    EXPECT_EQ(std::string(session_of(job)->error), "output file " + out + " already exists");
    leftovers_.push_back(session_of(job)->transforms_path);
    session_release(job);
    EXPECT_EQ(read_file(out), "first");
    EXPECT_EQ(files_in(outputs.path()), std::vector<std::string>{"out.mp4"});
  }
  // A new name is written as ever.
  TempDir outputs;
  Outcome o = stabilize(in, outputs.file("new.mp4"), options);
  EXPECT_EQ(o.state, JOB_DONE) << o.error;
  EXPECT_TRUE(ffmpeg_decodes(outputs.file("new.mp4")));
}

// A device is written in place: never renamed over, never removed.
TEST_F(StabilizePass, ADeviceIsWrittenInPlace) {
  std::string in = make("in.mp4", {.frames = 12, .camera = shaky_camera(2.0, 0.0)});
  ASSERT_FALSE(analyze(in).empty());
  Outcome o = stabilize(in, "/dev/null");
  ASSERT_EQ(o.state, JOB_DONE) << o.error;
  struct stat st;
  // lstat does not follow links, so anything else put at that name, even a link to the device,
  // would be seen.
  ASSERT_EQ(lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A pipe is written in place for whoever reads it.
TEST_F(StabilizePass, APipeIsWrittenForItsReader) {
  std::string in = make("in.mp4", {.frames = 12, .camera = shaky_camera(2.0, 0.0)});
  ASSERT_FALSE(analyze(in).empty());
  const std::string fifo = dir_.file("pipe.ts");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader is started before the job, because opening a pipe for writing waits until someone
  // opens it for reading. MPEG-TS suits a pipe, as it can be written without seeking back.
  PipeReader reader(fifo);
  Outcome o = stabilize(in, fifo);
  const std::string received = reader.finish();
  ASSERT_EQ(o.state, JOB_DONE) << o.error;
  // What was received is saved to an ordinary file, so that the frames can be counted with the
  // same reader as everywhere else.
  const std::string copy = dir_.file("received.ts");
  write_file(copy, received);
  MediaInfo info;
  ASSERT_TRUE(read_media_info(copy, &info));
  EXPECT_EQ(info.video_frames, 12);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// An output is a local file whatever its name looks like.
TEST_F(StabilizePass, OutputNamesAreLocalFilesWhateverTheyLookLike) {
  std::string in = make("in.mp4", {.frames = 12, .camera = shaky_camera(2.0, 0.0)});
  ASSERT_FALSE(analyze(in).empty());
  TempDir outputs;
  InDirectory inside(outputs.path());
  Listener server;
  // libavformat would take "pipe:" and "file:" for protocols and send the first to standard
  // output. Each name has to turn up literally as a file in the directory, which is also the
  // current one here.
  for (const std::string name : {"pipe:1.ts", "file:out.mkv", "clip:1.mp4"}) {
    SCOPED_TRACE(name);
    Outcome o = stabilize(in, name);
    ASSERT_EQ(o.state, JOB_DONE) << o.error;
    EXPECT_TRUE(ffmpeg_decodes(outputs.file(name)));
  }
  // The ending names a container the job accepts, so the failure comes from opening the output and
  // not from choosing a format. The count of connections shows that the address was never tried.
  const std::string remote = server.url("tcp") + ".ts";
  Outcome o = stabilize(in, remote);
  EXPECT_EQ(o.state, JOB_FAILED);
  EXPECT_EQ(o.error, "cannot open output file " + remote);
  EXPECT_EQ(server.connections(), 0);
}

// The sound of one input and what is expected of the output. expect_audio is separate from
// keep_audio, because sound that is wanted may still be missing or have a rate that cannot be
// encoded.
struct AudioCase {
  const char* name;
  int rate, channels;
  const char* codec;
  bool keep_audio;
  bool expect_audio;
};

TEST_F(StabilizePass, AudioIsCarriedAsStereoAacOverTheInputsDuration) {
  const AudioCase cases[] = {
      {"keep_audio off", 48000, 2, "aac", false, false},
      {"no audio", 0, 0, "aac", true, false},
      {"mono", 48000, 1, "aac", true, true},
      {"six channels", 48000, 6, "aac", true, true},
      {"44.1 kHz", 44100, 2, "aac", true, true},
      {"16 kHz", 16000, 1, "aac", true, true},
      {"MP3 frames of 1152", 44100, 2, "libmp3lame", true, true},
      // A rate the AAC encoder refuses: video only, and no failure.
      {"37.8 kHz PCM", 37800, 2, "pcm_s16le", true, false},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaSpec media{.frames = 30,
                          .camera = shaky_camera(2.0, 0.0),
                          .audio_rate = c.rate,
                          .audio_channels = c.channels,
                          .audio_codec = c.codec};
    std::string in = make(std::string(c.name) + ".mkv", media);
    ASSERT_FALSE(analyze(in).empty());
    StabilizeOptions options = default_stabilize_options();
    options.keep_audio = c.keep_audio;
    std::string out = dir_.file(std::string(c.name) + ".out.mp4");
    Outcome o = stabilize(in, out, options);
    ASSERT_EQ(o.state, JOB_DONE) << o.error;

    // Both files are measured, because the end of the sound is compared relative to the first
    // picture of each. The allowance is one AAC frame of 1024 samples: about 0.021 s at 48000 Hz
    // and 0.064 s at 16000 Hz.
    MediaInfo src, info;
    ASSERT_TRUE(read_media_info(in, &src));
    ASSERT_TRUE(read_media_info(out, &info));
    EXPECT_EQ(info.video_frames, media.frames);
    if (!c.expect_audio) {
      EXPECT_EQ(info.audio_streams, 0);
      continue;
    }
    ASSERT_EQ(info.audio_streams, 1);
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_EQ(info.audio_channels, 2);
    // The channels are mixed to two, but the rate is the input's own; nothing is resampled to a
    // common rate.
    EXPECT_EQ(info.audio_rate, c.rate);
    // From the first picture on, where both files start their sound.
    EXPECT_NEAR(info.audio_end - info.video_start, src.audio_end - src.video_start, 1024.0 / c.rate)
        << "input " << src.audio_start << " to " << src.audio_end << " s";
  }
}

struct FormatCase {
  const char* pix_fmt;
  const char* codec;
};

// Renders one scene from a plain input as the reference, then from inputs in other pixel formats.
// Colour planes read with the wrong layout would give a very different picture, even if the job
// reported success.
TEST_F(StabilizePass, NonPlain420InputsAreConvertedBeforeTheWarp) {
  const MediaSpec base{.frames = 12, .camera = shaky_camera(2.0, 0.0)};
  std::string ref_in = make("ref.mkv", base);
  ASSERT_FALSE(analyze(ref_in).empty());
  std::string ref_out = dir_.file("ref.out.mp4");
  ASSERT_EQ(stabilize(ref_in, ref_out).state, JOB_DONE);
  std::vector<std::vector<uint8_t>> ref;
  int w = 0, h = 0;
  ASSERT_TRUE(decode_gray_frames(ref_out, &ref, &w, &h));

  // The RGB formats name their codecs because libx264 itself takes only YUV and grey; ffv1 and
  // libx264rgb store RGB.
  const FormatCase cases[] = {
      {"yuv444p", ""}, {"yuv420p10le", ""}, {"bgr0", "ffv1"}, {"rgb24", "libx264rgb"}};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    MediaSpec media = base;
    media.pix_fmt = c.pix_fmt;
    media.video_codec = c.codec;
    std::string in = make(std::string(c.pix_fmt) + ".mkv", media);
    ASSERT_FALSE(analyze(in).empty());
    std::string out = dir_.file(std::string(c.pix_fmt) + ".out.mp4");
    Outcome o = stabilize(in, out);
    ASSERT_EQ(o.state, JOB_DONE) << o.error;
    MediaInfo info;
    ASSERT_TRUE(read_media_info(out, &info));
    EXPECT_EQ(info.pix_fmt, "yuv420p");
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(decode_gray_frames(out, &frames, &w, &h));
    // Stops here on a different number of frames, as the loop below uses the same index for both
    // lists.
    ASSERT_EQ(frames.size(), ref.size());
    // Same scene, same path: the pictures match up to coding noise.
    double diff = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      for (size_t p = 0; p < frames[i].size(); ++p) diff += std::abs(frames[i][p] - ref[i][p]);
    }
    // The mean difference per pixel on the 0 to 255 scale. Twelve frames of 160x120 are 230400
    // pixels, so the limit of 6 allows a total of 1382400.
    diff /= static_cast<double>(frames.size() * frames[0].size());
    EXPECT_LT(diff, 6.0);
  }
}

TEST_F(StabilizePass, KeepsTheInputsDisplayRotation) {
  std::string plain = make("plain.mp4", {.frames = 12});
  std::string in = dir_.file("rotated.mp4");
  ASSERT_TRUE(remux_with_rotation(plain, in, 90.0));
  ASSERT_FALSE(analyze(in).empty());
  std::string out = dir_.file("out.mp4");
  Outcome o = stabilize(in, out);
  ASSERT_EQ(o.state, JOB_DONE) << o.error;
  EXPECT_NEAR(rotation_of(out), rotation_of(in), 1e-6);
  // Only the size of the angle is compared, because libavutil sets a rotation clockwise and reads
  // it back counterclockwise: the 90 set above comes back as -90. This check also keeps the one
  // before from passing on two unrotated files.
  EXPECT_NEAR(std::fabs(rotation_of(out)), 90.0, 1e-6);
}

}  // namespace
