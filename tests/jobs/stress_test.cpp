// Many host threads starting, polling, cancelling and freeing jobs at once.
// Mostly a ThreadSanitizer target: every shared field must be accessed as
// the job table promises.
#include <gtest/gtest.h>
#include <unistd.h>
extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "jobs/registry.h"
#include "jobs/session.h"
#include "morvane.h"
#include "support/job_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr int kHosts = 20;  // more hosts than slots: starts also meet a full table
constexpr int kRounds = 25;

// Counts up, stops early on a cancel, and ends in each of the three ways.
void busy_worker(Session* s) {
  copy_text(s->transforms_path, "");
  copy_text(s->tmp_settings_path, "");
  const int total = 30;
  s->frames_total.store(total);
  int i = 0;
  for (; i < total && !cancel_requested(s); ++i) {
    s->frames_done.store(i + 1);
    s->percent.store((i + 1) * 99 / total);
    if (i == total / 2) s->pass.store(1);
    std::this_thread::sleep_for(100us);
  }
  s->frames = i;
  if (cancel_requested(s)) {
    session_end(s, {JOB_CANCELLED});
  } else if (s->input_path[0] == 'f') {
    session_end(s, {JOB_FAILED, "failed \"on purpose\" at 100%"});
  } else {
    s->elapsed_ms = 3;
    session_end(s, {JOB_DONE});
  }
}

void poll_until_ended(int job, bool cancel) {
  int polls = 0;
  while (morvane_status(job) == MORVANE_JOB_RUNNING) {
    const std::string progress = morvane_progress(job);
    EXPECT_EQ(progress.rfind("{\"state\":", 0), 0u) << progress;
    if (cancel && ++polls == 3) morvane_cancel(job);
    std::this_thread::sleep_for(50us);
  }
}

// The blocking calls on real workers, which fail at once on a missing input.
void blocking_round(int round) {
  const char* reply = "unchanged";
  const int ok = round % 2 ? morvane_analyze("/nonexistent/in.mp4", nullptr, &reply)
                           : morvane_stabilize("/nonexistent/in.mp4", "/nonexistent/out.mp4",
                                               "{\"strength\":3}", &reply);
  EXPECT_EQ(ok, 0);
  const std::string error = morvane_last_error();
  if (error == "too many sessions") {
    EXPECT_STREQ(reply, "unchanged");
  } else {
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(error.rfind("open input: ", 0), 0u) << error;
  }
}

void host(int index) {
  for (int round = 0; round < kRounds; ++round) {
    if ((round + index) % 5 == 4) {
      blocking_round(round);
      continue;
    }
    const bool fail = (round + index) % 3 == 1;
    const bool cancel = (round + index) % 3 == 2;
    const char* kind = round % 2 ? "stabilize" : "analyze";
    int job;
    while ((job = start_job(kind, busy_worker, {.input = fail ? "f.mp4" : "ok.mp4"})) == -1)
      std::this_thread::yield();
    ASSERT_GE(job, 0);
    std::thread second_poller([job, cancel] { poll_until_ended(job, cancel); });
    poll_until_ended(job, false);
    second_poller.join();

    // Several readers of an ended job's result see one and the same text.
    std::string texts[3];
    std::thread readers[2] = {std::thread([&] { texts[1] = morvane_result(job); }),
                              std::thread([&] { texts[2] = morvane_result(job); })};
    texts[0] = morvane_result(job);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[2], texts[0]);
    const int state = morvane_status(job);
    if (state == MORVANE_JOB_DONE) {
      EXPECT_EQ(texts[0].rfind("{\"ok\":\"true\",", 0), 0u) << texts[0];
    } else if (state == MORVANE_JOB_FAILED) {
      EXPECT_EQ(texts[0], "{\"ok\":false,\"error\":\"failed \\\"on purpose\\\" at 100%\"}");
    } else {
      EXPECT_EQ(state, MORVANE_JOB_CANCELLED);
      EXPECT_EQ(texts[0], "{\"ok\":false,\"error\":\"\"}");
    }
    morvane_free(job);
  }
}

TEST(Stress, ManyHostsStartPollCancelAndFreeAtOnce) {
  av_log_set_level(AV_LOG_QUIET);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.emplace_back(host, i);
  for (std::thread& t : hosts) t.join();
  for (int job = 0; job < kMaxSessions; ++job) EXPECT_EQ(morvane_status(job), -1);
}

}  // namespace
