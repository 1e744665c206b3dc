/*
 * Exercises the table of job slots through the public morvane_ calls and through start_job, which
 * runs a worker of the test's own on a slot. Gated workers hold their slots until g_gate_open is
 * set, so the test decides when they may end; writing_worker instead acts out a job's file
 * handling as g_plan tells it. Job ids are slot numbers and several tests expect exact ones, so
 * those need an empty table on entry. The cleanup tests look at the disk only after morvane_free,
 * the step whose effects they check.
 */
#include "jobs/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/last_error.h"
#include "common/text.h"
#include "jobs/registry.h"
#include "jobs/testing.h"
#include "morvane.h"
#include "support/job_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(SessionTable, SixteenSlotsThenTheLowestFreeOneIsReused) {
  for (int i = 0; i < kMaxSessions; ++i) ASSERT_EQ(start_job("analyze", gated_worker), i);
  EXPECT_EQ(session_alloc("analyze"), nullptr);
  // Seeded so that the check below proves the refused start wrote its own message.
  set_err("stale");
  EXPECT_EQ(morvane_analyze_start("in.mp4", nullptr), -2);
  EXPECT_STREQ(morvane_last_error(), "too many sessions");
  EXPECT_EQ(morvane_stabilize_start("in.mp4", "out.mp4", "{}"), -2);
  EXPECT_STREQ(morvane_last_error(), "too many sessions");
  // EXPECT_EQ on these pointers compares addresses, so it shows that a refused blocking call never
  // writes reply, not even a null.
  const char* sentinel = "unchanged";
  const char* reply = sentinel;
  EXPECT_EQ(morvane_analyze("in.mp4", nullptr, &reply), 0);
  EXPECT_EQ(reply, sentinel);
  EXPECT_STREQ(morvane_last_error(), "too many sessions");
  EXPECT_EQ(morvane_stabilize("in.mp4", "out.mp4", nullptr, &reply), 0);
  EXPECT_EQ(reply, sentinel);
  EXPECT_STREQ(morvane_last_error(), "too many sessions");

  // The gate has to open before the frees: morvane_free waits for a running job and would hang on
  // a worker still held. It stays open, so the two jobs started below end by themselves.
  g_gate_open = true;
  morvane_free(5);
  morvane_free(9);
  EXPECT_EQ(morvane_status(5), -1);
  EXPECT_EQ(start_job("stabilize", gated_worker), 5);
  EXPECT_EQ(start_job("stabilize", gated_worker), 9);
  for (int i = 0; i < kMaxSessions; ++i) morvane_free(i);
}

// A claim gives a running slot of the right kind with every field zeroed,
// whatever the slot's previous job left there.
TEST(SessionTable, ClaimResetsTheWholeSlot) {
  g_gate_open = true;
  const int job = start_job("stabilize", [](Session* s) {
    s->percent.store(50);
    s->pass.store(1);
    s->frames = 9;
    session_end(s, {JOB_FAILED, "first"});
  });
  wait_ended(job);
  // The job has already ended, so this late cancel must not change the outcome: the result still
  // reports the failure.
  morvane_cancel(job);
  ASSERT_STREQ(morvane_result(job), "{\"ok\":false,\"error\":\"first\"}");
  morvane_free(job);
  const Session* again = session_alloc("analyze");
  ASSERT_NE(again, nullptr);
  // Without the same slot back, the checks below would look at memory the first job never touched.
  ASSERT_EQ(session_id(again), job);
  const Session& s = *again;
  EXPECT_EQ(s.state.load(), JOB_RUNNING);
  EXPECT_STREQ(s.kind, "analyze");
  // One sum is enough because leftovers are positive and cannot cancel out: a slot that was not
  // cleared would give at least 50 + 1 + 9 = 60.
  EXPECT_EQ(s.percent.load() + s.pass.load() + s.cancel_requested.load() + s.frames, 0);
  EXPECT_EQ(s.error[0] + s.result_json[0], 0);
  EXPECT_EQ(s.result_ready.load(), 0);
  EXPECT_EQ(s.thread, nullptr);
}

TEST(SessionTable, FreeOfARunningJobWaitsAndDoesNotCancel) {
  const int job = start_job("analyze", gated_worker);
  std::atomic<bool> returned{false};
  // The free blocks until the worker ends, so it needs a thread of its own while this one watches
  // and later opens the gate.
  std::thread freer([&] {
    morvane_free(job);
    returned = true;
  });
  // Time for a free that does not wait to return. A slow machine cannot fail the check wrongly,
  // since a free that has not begun has not returned either.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(morvane_status(job), MORVANE_JOB_RUNNING);
  g_gate_open = true;
  freer.join();
  // Zero means the worker saw no cancel request by the time the gate let it go.
  EXPECT_EQ(g_cancel_seen.load(), 0);
  EXPECT_EQ(morvane_status(job), -1);
  morvane_free(job);  // a second free does nothing
  morvane_free(-1);
  // -1 and 16 are the nearest ids outside the table's 0 to 15.
  morvane_free(16);
  EXPECT_EQ(start_job("analyze", gated_worker), 0);
  morvane_free(0);
}

TEST(SessionTable, CancelReachesTheWorkerWhichKeepsItsMessage) {
  const int job = start_job("analyze", [](Session* s) {
    copy_text(s->transforms_path, "");
    copy_text(s->tmp_settings_path, "");
    // The percent sign would garble the result if the message were ever used as a format string.
    copy_text(s->error, "decode: 100% broken");
    while (!cancel_requested(s)) std::this_thread::sleep_for(1ms);
    // Ends without a message, so the text already in error has to survive into the result.
    session_end(s, {JOB_CANCELLED});
  });
  // No race here: the worker cannot end before the cancel below.
  EXPECT_EQ(morvane_status(job), MORVANE_JOB_RUNNING);
  morvane_cancel(job);
  wait_ended(job);
  EXPECT_EQ(morvane_status(job), MORVANE_JOB_CANCELLED);
  EXPECT_STREQ(morvane_result(job), "{\"ok\":false,\"error\":\"decode: 100% broken\"}");
  morvane_free(job);
}

TEST(SessionTable, FailedThreadStartReleasesTheSlot) {
  for (int i = 0; i < 2; ++i) {
    // Set again before each call because it fails a single start; the start_job at the end
    // succeeds without clearing it.
    jobs_testing::g_fail_next_thread_start = true;
    set_err("stale");
    const int code = i == 0 ? morvane_analyze_start("in.mp4", nullptr)
                            : morvane_stabilize_start("in.mp4", "out.mp4", nullptr);
    EXPECT_EQ(code, -9);
    EXPECT_STREQ(morvane_last_error(), "thread start failed");
    // The failed start had claimed the lowest slot, 0, and must have given it back.
    EXPECT_EQ(morvane_status(0), -1);
  }
  jobs_testing::g_fail_next_thread_start = true;
  const char* sentinel = "unchanged";
  const char* reply = sentinel;
  EXPECT_EQ(morvane_analyze("in.mp4", nullptr, &reply), 0);
  EXPECT_EQ(reply, sentinel);
  EXPECT_STREQ(morvane_last_error(), "thread start failed");
  g_gate_open = true;
  // Getting slot 0 again shows that none of the three failed starts kept a slot.
  EXPECT_EQ(start_job("analyze", gated_worker), 0);
  morvane_free(0);
}

// What morvane_free removes and forgets, per kind and outcome. Every job
// of a case works on the same input, which an earlier analysis registered.
struct CleanupCase {
  const char* name;
  const char* kind;
  JobState end;
  bool caller_settings;  // analysis: the caller named a settings path
  bool created;          // analysis: the job created the files at its names (else they were there)
  bool output_opened;    // stabilize: the job opened its output
  bool own_files_kept;   // analysis: the files at its transforms and generated settings names
  bool output_kept;      // stabilize: the file that stood at the output path
  bool entry_kept;       // the registry entry of the input
};

struct CleanupPlan {
  std::string dir;
  JobState end;
  bool created;
  bool output_opened;
};
// Workers receive only a Session*, so the case reaches them through this global. It is written
// before the job starts and not again until morvane_free has waited for the worker, so it needs no
// lock.
CleanupPlan g_plan;

void writing_worker(Session* s) {
  // Temporary names go into the test's directory.
  copy_text(s->transforms_path, (g_plan.dir + "/new.trf").c_str());
  // Both names are set even when the job creates nothing, so that the free has names before it
  // whose files it must leave alone.
  copy_text(s->tmp_settings_path, (g_plan.dir + "/tmp_settings.json").c_str());
  if (strcmp(s->kind, "analyze") == 0) {
    // An empty settings_path means the caller named none. With a caller's path the worker writes
    // there and settings_created stays 0, so that file does not count as the job's own, while
    // new.trf still does.
    const bool generated_settings = s->settings_path[0] == '\0';
    if (g_plan.created) {
      write_file(s->transforms_path, "VID.STAB 1\n");
      write_file(generated_settings ? s->tmp_settings_path : s->settings_path, "{}\n");
      s->transforms_created = 1;
      s->settings_created = generated_settings;
    }
    // Only a finished analysis replaces the entry that the test registered beforehand.
    if (g_plan.end == JOB_DONE) registry_record(s->input_path, s->transforms_path);
  } else if (g_plan.output_opened) {
    const std::string part = g_plan.dir + "/.out.mp4.part";
    write_file(part, "partial");
    // Set only once the partial file exists; a job that never opened its output leaves this worker
    // without naming one.
    copy_text(s->part_path, part.c_str());
  }
  if (g_plan.end == JOB_FAILED) copy_text(s->error, "failed on purpose");
  session_end(s, {g_plan.end});
}

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class Cleanup : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(Cleanup, RemovesOnlyWhatAnUnfinishedJobCreated) {
  const CleanupCase& c = GetParam();
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  const std::string old_trf = dir.file("old.trf"), old_settings = dir.file("old_settings.json");
  const std::string caller_settings = dir.file("caller_settings.json");
  const std::string output = dir.file("out.mp4");
  write_file(old_trf, "VID.STAB 1\n");
  write_file(old_settings, "{}\n");
  write_file(output, "was here before");
  // Files of someone else's at the job's names, where the job creates none.
  if (!c.created) {
    write_file(dir.file("new.trf"), "someone's");
    write_file(dir.file("tmp_settings.json"), "someone's");
  }
  // Every case starts with an entry, so a missing one at the end means that the job or its free
  // dropped it.
  registry_record(input.c_str(), old_trf.c_str());
  // Must come before start_job, whose thread reads the plan.
  g_plan = {dir.path(), c.end, c.created, c.output_opened};

  const int job = start_job(
      c.kind, writing_worker,
      {.input = input, .output = output, .settings = c.caller_settings ? caller_settings : ""});
  ASSERT_GE(job, 0);
  wait_ended(job);
  morvane_free(job);

  EXPECT_TRUE(file_exists(old_trf));
  EXPECT_TRUE(file_exists(old_settings));
  if (strcmp(c.kind, "analyze") == 0) {
    EXPECT_EQ(file_exists(dir.file("new.trf")), c.own_files_kept);
    // With a caller's path and created set, the worker writes the settings there and this file
    // never exists, whatever own_files_kept says. If the job created nothing, the file made above
    // must still stand.
    EXPECT_EQ(file_exists(dir.file("tmp_settings.json")),
              c.own_files_kept && (!c.caller_settings || !c.created));
    if (c.caller_settings) {
      EXPECT_TRUE(file_exists(caller_settings));
    }
  }
  // Holds for analysis too, whose rows expect the output to be left alone.
  EXPECT_EQ(file_exists(output), c.output_kept);
  if (strcmp(c.kind, "stabilize") == 0 && c.end != JOB_DONE) {
    EXPECT_FALSE(file_exists(dir.file(".out.mp4.part")));  // its own partial file goes
  }
  char found[kPathSize];
  // Only the presence of an entry is checked, not which transforms path it holds.
  EXPECT_EQ(registry_find(input.c_str(), found), c.entry_kept);
}

// Unfinished analyses lose the input's entry, even the one that created no files, while stabilize
// jobs keep it however they end. The names at the end may hold only letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Jobs, Cleanup,
    ::testing::Values(
        CleanupCase{"AnalysisDone", "analyze", JOB_DONE, false, true, false, true, true, true},
        CleanupCase{"AnalysisFailed", "analyze", JOB_FAILED, false, true, false, false, true,
                    false},
        CleanupCase{"AnalysisCancelledCallerSettings", "analyze", JOB_CANCELLED, true, true, false,
                    false, true, false},
        CleanupCase{"AnalysisFailedAtNamesItDidNotCreate", "analyze", JOB_FAILED, false, false,
                    false, true, true, false},
        CleanupCase{"StabilizeDone", "stabilize", JOB_DONE, false, false, true, true, true, true},
        CleanupCase{"StabilizeFailedBeforeOpening", "stabilize", JOB_FAILED, false, false, false,
                    true, true, true},
        CleanupCase{"StabilizeCancelledWhileWriting", "stabilize", JOB_CANCELLED, false, false,
                    true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed stabilize job removes its partial file and nothing else: what
// stands at the output path (a file, a link, a pipe) is not the job's.
TEST(SessionTable, FailedStabilizeRemovesOnlyItsPartialFile) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.mp4");
  const std::string target = dir.file("target.mp4");
  const std::string link = dir.file("link.mp4");
  const std::string file = dir.file("file.mp4");
  // Opening a pipe for writing blocks while nobody reads it, so the worker below writes beside the
  // output and never opens it.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  write_file(target, "someone's file");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  write_file(file, "someone's other file");
  g_plan = {dir.path(), JOB_FAILED, false, false};
  for (const std::string& output : {pipe, link, file}) {
    auto opened_worker = [](Session* s) {
      const std::string part = std::string(s->output_path) + ".part";
      write_file(part, "partial");
      copy_text(s->part_path, part.c_str());
      session_end(s, {JOB_FAILED, "failed on purpose"});
    };
    const int job = start_job("stabilize", opened_worker, {.output = output});
    ASSERT_GE(job, 0);
    wait_ended(job);
    morvane_free(job);
    EXPECT_FALSE(file_exists(output + ".part"));
  }
  struct stat st;
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Comparing contents also catches a target emptied or overwritten through the link, which a
  // check for existence would miss.
  EXPECT_EQ(read_file(target), "someone's file");
  EXPECT_EQ(read_file(file), "someone's other file");
}

}  // namespace
