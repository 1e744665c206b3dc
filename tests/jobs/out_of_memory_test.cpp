// Memory that runs out inside a job. Whichever allocation of a pass fails,
// the job ends, as failed where the pass cannot do without it, the host's
// thread goes on, and nothing the job wrote stays behind once it is freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/testing.h"
#include "common/text.h"
#include "jobs/session.h"
#include "morvane.h"
#include "render/packet_writer.h"
#include "render/stabilize_pass.h"
#include "render/stream_copy.h"
#include "support/clip_writer.h"
#include "support/failing_new.h"
#include "support/job_harness.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

namespace {

// What the next worker arms, and what it counted (read once it is joined).
AllocationFailure g_failure;
long g_allocations = 0;

template <void (*Pass)(Session*)>
void failing_worker(Session* session) {
  arm_failing_new(g_failure);
  Pass(session);
  g_allocations = disarm_failing_new();
}

// On one decoder thread, so that every run allocates alike.
void analysis(Session* session) { analyze_with_threads(session, 1); }

struct Ended {
  int state = 0;
  std::string error;
  long allocations = 0;
  std::vector<std::string> left;  // the job's own files still there after the free
};

Ended run_failing(const char* kind, WorkerFn worker, const JobRequest& request,
                  const AllocationFailure& failure) {
  g_failure = failure;
  const bool is_analysis = std::string(kind) == "analyze";
  Ended e;
  const int job = start_job(kind, worker, request);
  if (job < 0) return e;
  e.state = wait_ended(job);
  const Session& s = *session_of(job);
  e.error = s.error;
  std::vector<std::string> own = {s.part_path};
  if (is_analysis) own.insert(own.end(), {s.transforms_path, s.tmp_settings_path});
  morvane_free(job);
  e.allocations = g_allocations;
  for (const std::string& path : own)
    if (!path.empty() && std::filesystem::exists(path)) e.left.push_back(path);
  return e;
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!failing_new_available()) GTEST_SKIP() << "this build's operator new cannot be replaced";
  }
  TempDir dir_;
};

TEST_F(OutOfMemory, EveryAllocationOfAnAnalysisFailsItsJob) {
  const std::string clip = dir_.file("clip.mp4");
  ASSERT_TRUE(make_test_media(clip, {.frames = 12, .camera = panning_camera(2, 1, 0.002)}));
  const JobRequest request{.input = clip};

  // No room for the estimates: once that gave a still camera path and a
  // finished job.
  Ended e = run_failing("analyze", failing_worker<analysis>, request, {.below = 4096});
  EXPECT_EQ(e.state, JOB_FAILED);
  EXPECT_EQ(e.error, "oom");

  const long total = run_failing("analyze", failing_worker<analysis>, request, {}).allocations;
  ASSERT_GT(total, 0);
  for (long nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE(nth);
    e = run_failing("analyze", failing_worker<analysis>, request, {.nth = nth});
    EXPECT_EQ(e.state, JOB_FAILED);
    EXPECT_EQ(e.error, "oom");
    EXPECT_TRUE(e.left.empty()) << e.left.front();
  }
}

TEST_F(OutOfMemory, EveryAllocationOfARenderEndsItsJobAndLeavesNoPartialOutput) {
  const std::string clip = dir_.file("clip.mp4");
  constexpr int kFrames = 12, kWidth = 160, kHeight = 120;
  ASSERT_TRUE(make_test_media(clip, {.width = kWidth,
                                     .height = kHeight,
                                     .frames = kFrames,
                                     .audio_rate = 44100,
                                     .audio_channels = 2}));
  const std::string output = dir_.file("out.mp4");
  for (const AudioMode audio : {AUDIO_AAC, AUDIO_COPY}) {
    SCOPED_TRACE(audio);
    StabilizeOptions options = default_stabilize_options();
    options.audio = audio;
    copy_text(options.transforms, write_still_path(clip, kFrames, kWidth, kHeight).c_str());
    const JobRequest request{.input = clip, .output = output, .options = options};

    const long total =
        run_failing("stabilize", failing_worker<stabilize_thread>, request, {}).allocations;
    ASSERT_GT(total, 0);
    for (long nth = 1; nth <= total; ++nth) {
      SCOPED_TRACE(nth);
      std::filesystem::remove(output);
      const Ended e =
          run_failing("stabilize", failing_worker<stabilize_thread>, request, {.nth = nth});
      EXPECT_TRUE(e.left.empty()) << e.left.front();
      // What the pass can do without (the warp's column table, one audio
      // packet) leaves it done; everything else fails it.
      if (e.state == JOB_DONE) continue;
      EXPECT_EQ(e.state, JOB_FAILED);
      EXPECT_TRUE(e.error == "oom" || e.error == "encode error") << e.error;
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

// Packets kept back for later (while the output waits for its first
// picture, or the audio for the video's start) need memory as they come.
TEST_F(OutOfMemory, APacketThatFindsNoRoomIsLostAlone) {
  PacketPtr packet(av_packet_alloc());
  ASSERT_TRUE(packet);
  PacketGate gate;
  StreamCopy copy;
  copy.work.reset(av_packet_alloc());
  constexpr int kPackets = 1000;
  int lost = 0;
  arm_failing_new({.below = SIZE_MAX});
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(av_new_packet(packet.get(), 16), 0);
    packet->pts = i;
    copy_packet(copy, packet.get());
    if (!write_gated(nullptr, &gate, packet.get())) ++lost;
    av_packet_unref(packet.get());
  }
  disarm_failing_new();
  EXPECT_GT(lost, 0);
  EXPECT_EQ(gate.held.size() + static_cast<size_t>(lost), static_cast<size_t>(kPackets));
  EXPECT_LT(copy.waiting.size(), static_cast<size_t>(kPackets));
  for (size_t i = 0; i < gate.held.size(); ++i)
    EXPECT_EQ(gate.held[i]->pts, static_cast<int64_t>(i));
}

}  // namespace
