/*
 * Drives the exported C calls and checks their replies, the last-error text and the job slots,
 * reading the session table directly where the exports don't show enough. A job runs from a start
 * call, which returns its slot number, through wait_ended to morvane_free; the blocking calls
 * cover that whole path, and finish_blocking is their second half. Slots outlive a test, so each
 * test gives back those it took, and several expect exact slot numbers that hold only if the low
 * slots are free on entry. Most tests first set the last error to a known text, so that a call
 * which fails to update it shows.
 */
#include <gtest/gtest.h>

#include "morvane.h"
extern "C" {
#include <libavformat/version.h>
#include <libavutil/log.h>
#include <libswscale/version.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/last_error.h"
#include "api/replies.h"
#include "common/json_text.h"
#include "common/text.h"
#include "jobs/registry.h"
#include "jobs/session_table.h"
#include "jobs/testing.h"
#include "support/clip_writer.h"
#include "support/job_harness.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

namespace {

// A path of n bytes whose first 1023 name a file of their own: cut, it
// would name another one.
std::string long_path(size_t n) {
  // "/nonexistent/" is 13 bytes, so 1010 letters bring this part to exactly 1023.
  std::string path = "/nonexistent/" + std::string(1023 - 13, 'a');
  // n must be at least 1023, or the unsigned subtraction wraps. long_path(1024) adds a single 'b',
  // the one byte that a cut to 1023 would lose.
  return path + std::string(n - path.size(), 'b');
}

struct StartCase {
  const char* name;
  // Deferred, so that the call is made inside the loop, between setting the stale error and
  // comparing the marks.
  std::function<int()> start;
  const char* message;
};

// What a started job leaves behind: a temporary name taken, a slot in
// use. Looked at before and after a call, so that a test holds whatever
// the tests before it in the same process did.
struct StartMarks {
  // The raw value of a running counter: only the difference between two readings means anything.
  int32_t names_taken = 0;
  std::vector<bool> slots_in_use;
  bool operator==(const StartMarks&) const = default;
};

StartMarks start_marks() {
  StartMarks marks;
  {
    // Job threads may be taking names at the same time, so the counter is read under its lock,
    // which is released before the slots are queried.
    std::lock_guard<std::mutex> hold(jobs_testing::g_tmp_lock);
    marks.names_taken = jobs_testing::g_next_tmp;
  }
  // A slot without a job answers -1; an ended job keeps its slot, and counts here, until it is
  // freed.
  for (int id = 0; id < kMaxSessions; ++id) marks.slots_in_use.push_back(morvane_status(id) != -1);
  return marks;
}

TEST(StartCalls, ArgumentChecksClaimNoSlot) {
  const StartMarks before = start_marks();
  const StartCase cases[] = {
      {"analyze null input", [] { return morvane_analyze_start(nullptr, nullptr); }, "empty input"},
      {"analyze empty input", [] { return morvane_analyze_start("", "s.json"); }, "empty input"},
      {"stabilize null input", [] { return morvane_stabilize_start(nullptr, "o.mp4", ""); },
       "empty path"},
      {"stabilize empty input", [] { return morvane_stabilize_start("", "o.mp4", ""); },
       "empty path"},
      {"stabilize null output", [] { return morvane_stabilize_start("i.mp4", nullptr, ""); },
       "empty path"},
      {"stabilize empty output", [] { return morvane_stabilize_start("i.mp4", "", ""); },
       "empty path"},
      {"stabilize lone brace", [] { return morvane_stabilize_start("i.mp4", "o.mp4", "{"); },
       "bad options_json"},
      {"stabilize trailing text",
       [] { return morvane_stabilize_start("i.mp4", "o.mp4", "{\"strength\":3} 4"); },
       "bad options_json"},
      // A path is refused rather than cut to a shorter one that names
      // another file.
      {"analyze long input", [] { return morvane_analyze_start(long_path(1024).c_str(), nullptr); },
       "input path too long"},
      {"analyze long settings",
       [] { return morvane_analyze_start("i.mp4", long_path(1050).c_str()); },
       "settings path too long"},
      {"stabilize long input",
       [] { return morvane_stabilize_start(long_path(1050).c_str(), "o.mp4", nullptr); },
       "input path too long"},
      {"stabilize long output",
       [] { return morvane_stabilize_start("i.mp4", long_path(1024).c_str(), nullptr); },
       "output path too long"},
      {"stabilize long transforms option",
       [] {
         // The path holds only slashes and lower-case letters, so it can go into the JSON without
         // escaping. 1024 bytes is the shortest length refused; the next test shows that 1023 is
         // taken.
         const std::string options = "{\"transforms\":\"" + long_path(1024) + "\"}";
         return morvane_stabilize_start("i.mp4", "o.mp4", options.c_str());
       },
       "transforms path too long"},
      {"stabilize long settings option",
       [] {
         const std::string options = "{\"settings\":\"" + long_path(2000) + "\"}";
         return morvane_stabilize_start("i.mp4", "o.mp4", options.c_str());
       },
       "settings path too long"},
      {"blocking analyze long input",
       [] {
         const char* reply = nullptr;
         // A blocking call reports failure as 0 where a start call returns -1; subtracting 1 lets
         // this case share the loop's check. A success, 1, would become 0 and fail it.
         return morvane_analyze(long_path(1024).c_str(), nullptr, &reply) - 1;
       },
       "input path too long"},
  };
  for (const StartCase& c : cases) {
    set_err("stale");
    EXPECT_EQ(c.start(), -1) << c.name;
    EXPECT_STREQ(morvane_last_error(), c.message) << c.name;
    EXPECT_TRUE(start_marks() == before) << c.name;  // no slot, no temporary name
  }
}

TEST(StartCalls, PathsOf1023BytesAreTakenWhole) {
  const std::string path = long_path(1023);
  const std::string options = "{\"transforms\":\"" + path + "\"}";
  const int job = morvane_stabilize_start(path.c_str(), path.c_str(), options.c_str());
  // Later lines index the session table with this id, so the test stops here if the start failed.
  ASSERT_EQ(job, 0) << morvane_last_error();
  EXPECT_EQ(session_of(job)->input_path, path);
  EXPECT_EQ(session_of(job)->output_path, path);
  EXPECT_EQ(session_of(job)->options.transforms, path);
  // The paths are compared before this point because morvane_free gives the slot back for reuse.
  wait_ended(job);
  morvane_free(job);
}

TEST(StartCalls, SuccessClearsTheLastErrorAndCopiesTheOptions) {
  // Null, empty, and valid JSON that is not an object are all accepted and leave the defaults,
  // whereas the broken JSON in the test above is refused.
  const char* options[] = {nullptr, "", "[]", "42", "{\"strength\":7.5,\"crop\":\"MAX\"}"};
  for (int i = 0; i < 5; ++i) {
    set_err("stale");
    const int job =
        morvane_stabilize_start("/nonexistent/in.mp4", "/nonexistent/out.mp4", options[i]);
    // Nothing is freed inside the loop, so ended jobs still hold their slots and each start takes
    // the next one, 0 to 4.
    EXPECT_EQ(job, i);
    EXPECT_STREQ(morvane_last_error(), "");
  }
  EXPECT_EQ(session_of(0)->options.strength, 5);
  EXPECT_EQ(session_of(2)->options.strength, 5);
  // 7.5 becomes 8: the fraction is rounded, not dropped. The 5 in the two lines above is the
  // default strength.
  EXPECT_EQ(session_of(4)->options.strength, 8);
  EXPECT_EQ(session_of(4)->options.crop_max, 1);
  EXPECT_STREQ(session_of(4)->input_path, "/nonexistent/in.mp4");
  EXPECT_STREQ(session_of(4)->output_path, "/nonexistent/out.mp4");
  EXPECT_STREQ(session_of(4)->kind, "stabilize");

  set_err("stale");
  const int analysis = morvane_analyze_start("/nonexistent/in.mp4", "");
  EXPECT_EQ(analysis, 5);
  EXPECT_STREQ(morvane_last_error(), "");
  // An empty settings path is accepted as "none given", although an empty input path is an error.
  EXPECT_STREQ(session_of(5)->settings_path, "");
  EXPECT_STREQ(session_of(5)->kind, "analyze");
  for (int job = 0; job <= 5; ++job) {
    wait_ended(job);
    morvane_free(job);
  }
}

// Calls other than the probe, the start calls and the blocking calls leave
// the last error as it was, for valid and invalid ids alike.
TEST(LastError, QueriesAndReleasesNeverTouchIt) {
  // Opened before the job starts, because wait_ended follows and nothing later in this test would
  // open it.
  g_gate_open = true;
  const int job = start_job("analyze", gated_worker);
  wait_ended(job);
  // Order matters: the calls that take the job's id need it to exist, so its release comes last.
  // Id 7 is an ordinary slot number that no job holds here.
  const std::function<void()> untouching[] = {
      [] { morvane_last_error(); }, [] { morvane_version(); },      [&] { morvane_status(job); },
      [] { morvane_status(7); },    [&] { morvane_progress(job); }, [] { morvane_progress(-1); },
      [&] { morvane_result(job); }, [] { morvane_result(16); },     [&] { morvane_cancel(job); },
      [] { morvane_cancel(99); },   [] { morvane_free(-1); },       [&] { morvane_free(job); },
  };
  for (const auto& call : untouching) {
    // set_err formats like printf, so the stored text is "earlier 1%".
    set_err("earlier %d%%", 1);
    call();
    EXPECT_STREQ(morvane_last_error(), "earlier 1%");
  }
}

TEST(JobIds, InvalidIdsGetTheFixedReplies) {
  g_gate_open = true;
  const int freed = start_job("analyze", gated_worker);
  wait_ended(freed);
  morvane_free(freed);
  // This worker runs until it is cancelled, which keeps slot 0 busy during all the checks below.
  // It gets 0 because the job before it was freed.
  const int live = start_job("stabilize", [](Session* s) {
    while (!cancel_requested(s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session_end(s, {JOB_DONE});
  });
  ASSERT_EQ(live, 0);
  // Besides negative and huge ids, the list has 1, a slot number that other tests do use but that
  // holds no job here.
  for (int id : {-1, 16, 17, INT_MIN, INT_MAX, 1, 15}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(morvane_status(id), -1);
    EXPECT_STREQ(morvane_progress(id), "{\"state\":-1}");
    EXPECT_STREQ(morvane_result(id), "{\"ok\":false,\"error\":\"bad job\"}");
    // These two have no reply to check; that they did nothing is seen below, where the live job is
    // still running.
    morvane_cancel(id);
    morvane_free(id);
  }
  EXPECT_EQ(morvane_status(live), MORVANE_JOB_RUNNING);  // no invalid id reached slot 0
  // A job that has not ended answers a result query with its progress document, where state 2 is
  // MORVANE_JOB_RUNNING.
  EXPECT_STREQ(
      morvane_result(live),
      "{\"state\":2,\"percent\":0,\"pass\":\"detect\",\"frames_done\":0,\"frames_total\":0}");
  // The worker leaves its loop only on this request, so it must come before the release.
  morvane_cancel(live);
  morvane_free(live);
}

TEST(Version, CompiledInHeadersAndOneAddress) {
  char want[128];
  // Built from the same header macros, so the expected text follows the FFmpeg headers this test
  // is compiled with.
  snprintf(want, sizeof want, "1.0.0 (libavformat %d.%d.%d, swscale %d)", LIBAVFORMAT_VERSION_MAJOR,
           LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO, LIBSWSCALE_VERSION_MAJOR);
  const char* first = morvane_version();
  EXPECT_STREQ(first, want);
  // The same pointer from a second thread shows that the text is not kept per thread.
  std::thread other([&] { EXPECT_EQ(morvane_version(), first); });
  other.join();
  EXPECT_EQ(morvane_version(), first);
}

TEST(Blocking, NullOutJsonStartsNothing) {
  const StartMarks before = start_marks();
  // The paths are acceptable here, so the missing out_json is the only reason to refuse; the marks
  // below show that it is noticed before a job is started.
  EXPECT_EQ(morvane_analyze("in.mp4", nullptr, nullptr), 0);
  EXPECT_STREQ(morvane_last_error(), "out_json NULL");
  EXPECT_EQ(morvane_stabilize("in.mp4", "out.mp4", nullptr, nullptr), 0);
  EXPECT_STREQ(morvane_last_error(), "out_json NULL");
  EXPECT_TRUE(start_marks() == before);
}

TEST(Blocking, StartFailureLeavesTheCallersPointer) {
  const char* sentinel = "unchanged";
  const char* reply = sentinel;
  EXPECT_EQ(morvane_analyze("", nullptr, &reply), 0);
  // Compares addresses, not text. A call that never started a job leaves the pointer alone, while
  // a job that started and then failed sets it to null, as the tests below show.
  EXPECT_EQ(reply, sentinel);
  EXPECT_STREQ(morvane_last_error(), "empty input");
  EXPECT_EQ(morvane_stabilize("in.mp4", "out.mp4", "{\"a\":", &reply), 0);
  EXPECT_EQ(reply, sentinel);
  EXPECT_STREQ(morvane_last_error(), "bad options_json");
}

// The job's message reaches the last error as plain text; an ended job
// without one gives the call's fallback; the slot is free afterwards.
struct EndingCase {
  const char* name;
  JobState end;
  const char* message;
  const char* last_error;
};

// A worker receives only its Session, so the case reaches it through this pointer. It must be set
// before start_job, and the case must live until the job has ended, which finish_blocking waits
// for.
const EndingCase* g_ending;

void ending_worker(Session* s) {
  copy_text(s->transforms_path, "");
  copy_text(s->tmp_settings_path, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(12));  // a few polls
  // Written before session_end, because the waiting thread may read the message as soon as the job
  // counts as ended.
  copy_text(s->error, g_ending->message);
  session_end(s, {g_ending->end});
}

TEST(Blocking, FailedJobMessagesReachTheLastErrorUnchanged) {
  const EndingCase cases[] = {
      {"percent sign", JOB_FAILED, "open input: /d/100%s%n%%.mp4: No such file",
       "open input: /d/100%s%n%%.mp4: No such file"},
      {"empty message", JOB_FAILED, "", "analyze failed"},
      {"cancelled without message", JOB_CANCELLED, "", "analyze failed"},
      {"cancelled with message", JOB_CANCELLED, "decode error", "decode error"},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_ending = &c;
    const int job = start_job("analyze", ending_worker);
    char reply[kReplySize];
    const char* out = "unchanged";
    set_err("stale");
    // Does the second half of a blocking call: waits for the job, moves its message or the
    // fallback into the last error, and frees the slot.
    EXPECT_EQ(finish_blocking(job, reply, "analyze failed", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(morvane_last_error(), c.last_error);
    EXPECT_EQ(morvane_status(job), -1);
  }
}

TEST(Blocking, FinishedJobHandsOutTheReplyBuffer) {
  static const EndingCase done{"done", JOB_DONE, "", ""};
  g_ending = &done;
  const int job = start_job("stabilize", ending_worker, {.output = "/o/out.mp4"});
  char reply[kReplySize];
  const char* out = nullptr;
  EXPECT_EQ(finish_blocking(job, reply, "stabilize failed", &out), 1);
  EXPECT_EQ(out, reply);
  // The worker filled in nothing but its ending, so the numbers show their zero defaults. Here
  // "ok" is the string "true", whereas the bad-job reply has a plain false.
  EXPECT_STREQ(out,
               "{\"ok\":\"true\",\"output\":\"/o/out.mp4\",\"duration_s\":0.000,\"size_mb\":0.00,"
               "\"crop_percent\":0.0,\"frames\":0,\"elapsed_ms\":0,\"audio\":\"none\","
               "\"left_out\":\"\",\"codec\":\"h264\",\"pixel_format\":\"\"}");
  EXPECT_EQ(morvane_status(job), -1);
}

TEST(Blocking, MissingInputFailsWithTheOpenMessageAndFreesTheSlot) {
  av_log_set_level(AV_LOG_QUIET);
  const char* reply = "unchanged";
  EXPECT_EQ(morvane_analyze("/nonexistent/dir/clip.mp4", nullptr, &reply), 0);
  EXPECT_EQ(reply, nullptr);
  // rfind with position 0 is a prefix test; the rest of the message is the system's own wording.
  EXPECT_EQ(std::string(morvane_last_error()).rfind("open input: ", 0), 0u) << morvane_last_error();
  EXPECT_EQ(morvane_status(0), -1);
  reply = "unchanged";
  EXPECT_EQ(morvane_stabilize("/nonexistent/dir/clip.mp4", "/nonexistent/o.mp4", nullptr, &reply),
            0);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(std::string(morvane_last_error()).rfind("open input: ", 0), 0u) << morvane_last_error();
  EXPECT_EQ(morvane_status(0), -1);
}

// The main path through the exports: analyse a shaky clip, then stabilise it
// through the registry, both blocking; a failed stabilisation in between
// leaves the analysis for the next try.
TEST(Blocking, AnalyzeThenStabilizeAClip) {
  av_log_set_level(AV_LOG_QUIET);
  TempDir dir;
  const std::string input = dir.file("shaky.mp4"), output = dir.file("steady.mkv");
  const std::string settings = dir.file("settings.json");
  MediaSpec clip;
  clip.width = 160;
  clip.height = 120;
  clip.frames = 12;
  clip.camera = shaky_camera(3.0, 0.003);
  std::string error;
  ASSERT_TRUE(make_test_media(input, clip, &error)) << error;

  const char* analysis = nullptr;
  ASSERT_EQ(morvane_analyze(input.c_str(), settings.c_str(), &analysis), 1) << morvane_last_error();
  EXPECT_STREQ(morvane_last_error(), "");
  // Copied now so that the end of the test can tell whether the two stabilize calls have changed
  // the text behind the pointer.
  const std::string text = analysis;
  EXPECT_EQ(text.rfind("{\"ok\":\"true\",\"shakiness\":", 0), 0u) << text;
  EXPECT_NE(text.find(",\"frames\":12,"), std::string::npos) << text;
  EXPECT_NE(text.find(",\"settings_path\":\"" + settings + "\",\"unmeasured_pairs\":"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(",\"cuts\":0}"), std::string::npos) << text;
  char trf[kPathSize];
  ASSERT_TRUE(registry_find(input.c_str(), trf));
  EXPECT_TRUE(file_exists(trf));
  EXPECT_TRUE(file_exists(settings));

  const char* failed = "unchanged";
  // The parent directory does not exist, so the job starts normally and fails only on its output.
  const std::string nowhere = dir.file("no/such/dir/steady.mkv");
  EXPECT_EQ(morvane_stabilize(input.c_str(), nowhere.c_str(), nullptr, &failed), 0);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(std::string(morvane_last_error()), "cannot open output file " + nowhere);
  // The entry must outlive the failure: the next call names no transforms or settings file and
  // finds the analysis through the registry alone.
  EXPECT_TRUE(registry_find(input.c_str(), trf));

  const char* result = nullptr;
  ASSERT_EQ(morvane_stabilize(input.c_str(), output.c_str(), "{\"strength\":6}", &result), 1)
      << morvane_last_error();
  const std::string steady = result;
  EXPECT_EQ(steady.rfind("{\"ok\":\"true\",\"output\":\"" + output + "\",\"duration_s\":", 0), 0u)
      << steady;
  EXPECT_NE(steady.find(",\"frames\":12,"), std::string::npos) << steady;
  EXPECT_TRUE(file_exists(output));
  EXPECT_STREQ(morvane_last_error(), "");
  EXPECT_EQ(std::string(analysis), text);  // each blocking call has its own reply buffer
  // The library, not the test, chose where this file goes, so it is removed by hand.
  remove(trf);
}

// Makes nested directories under `base` whose names repeat `name` until the
// path is `length` bytes long or a little less.
std::string deep_directory(const std::string& base, const std::string& name, size_t length) {
  std::string dir = base;
  while (dir.size() + 1 + name.size() <= length) {
    std::string component;
    // Components stay within 200 bytes, below the usual limit of 255 for one name, and grow by
    // whole copies of name, so no multi-byte character is split. With a 12-byte name, 16 copies
    // give 192 bytes. The name itself must be no longer than 200 bytes.
    while (component.size() + name.size() <= 200 &&
           dir.size() + 1 + component.size() + name.size() <= length)
      component += name;
    dir += "/" + component;
    if (mkdir(dir.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir";
  }
  return dir;
}

// Paths near the longest, of bytes that JSON must escape and of bytes that
// are not UTF-8: every document is whole and strict JSON, and the settings
// file leads a stabilize job back to its transforms file, whose name comes
// from such a $TMPDIR.
TEST(Blocking, PathsOfAnyBytesGiveStrictJsonAndFindTheirWayBack) {
  av_log_set_level(AV_LOG_QUIET);
  TempDir dir;
  // Quote, backslash, tab and 0x01 must be escaped in JSON; 0xff and 0xfe never occur in UTF-8;
  // the last two bytes are a valid é.
  const std::string odd = "q\"b\\t\t\x01\xff\xfe-\xc3\xa9";
  const std::string deep = deep_directory(dir.path(), odd, 990);
  const std::string input = deep + "/in.mp4";
  ASSERT_TRUE(make_test_media(input, {.width = 96, .height = 64, .frames = 6}));
  ASSERT_EQ(mkdir((dir.path() + "/t").c_str(), 0700), 0);
  // Stopping at 960 leaves 63 bytes, within a limit of 1023, for the file name that the library
  // adds.
  const std::string tmpdir = deep_directory(dir.path() + "/t", odd, 960);
  // Must be set before the analysis, which picks the place of its transforms file from it.
  setenv("TMPDIR", tmpdir.c_str(), 1);
  // Differs from odd because both trees start in the same directory: equal names would make mkdir
  // fail on a directory that already exists.
  const std::string odd_too = "q\"b\\t\t\x01-\xc3\xa9\xe6\x97\xa5\xff";
  const std::string settings = deep_directory(dir.path(), odd_too, 1010) + "/s.json";
  ASSERT_LE(settings.size(), 1023u);

  const char* reply = nullptr;
  ASSERT_EQ(morvane_analyze(input.c_str(), settings.c_str(), &reply), 1) << morvane_last_error();
  rapidjson::Document analysis;
  ASSERT_TRUE(parse_strict(reply, &analysis)) << reply;
  EXPECT_EQ(string_member(analysis, "settings_path"), as_parsed(settings));
  char trf[kPathSize];
  ASSERT_TRUE(registry_find(input.c_str(), trf));
  EXPECT_EQ(std::string(trf).rfind(tmpdir + "/mrn_", 0), 0u);
  EXPECT_EQ(string_member(analysis, "transforms_path"), as_parsed(trf));

  // Through the registry.
  const std::string output = deep + "/out.mkv";
  ASSERT_EQ(morvane_stabilize(input.c_str(), output.c_str(), nullptr, &reply), 1)
      << morvane_last_error();
  rapidjson::Document result;
  ASSERT_TRUE(parse_strict(reply, &result)) << reply;
  EXPECT_EQ(string_member(result, "output"), as_parsed(output));

  // Through the settings file, for an input that no analysis registered;
  // its name is written as every document writes it.
  const std::string copy = deep + "/copy.mp4";
  // Same content under a path the registry doesn't know, so the stabilize calls on it can succeed
  // only through their options.
  write_file(copy, read_file(input));
  char escaped[kPathSize * 6];
  json_escape(settings.c_str(), escaped, sizeof escaped);
  const std::string options = std::string("{\"settings\":\"") + escaped + "\"}";
  ASSERT_EQ(morvane_stabilize(copy.c_str(), (deep + "/out2.mkv").c_str(), options.c_str(), &reply),
            1)
      << morvane_last_error();

  // The transforms file's name, handed back exactly as the analysis reported it.
  ASSERT_EQ(morvane_analyze(input.c_str(), nullptr, &reply), 1) << morvane_last_error();
  const std::string document = reply;
  const std::string key = "\"transforms_path\":";
  // Cut from the raw reply and not from a parsed value, so the escapes and the surrounding quotes
  // stay exactly as written; that is why no quotes are added when it is handed back.
  const size_t at = document.find(key) + key.size();
  const std::string reported = document.substr(at, document.find(",\"settings_path\"") - at);
  // Makes sure the name really contains an escaped non-UTF-8 byte; without one the round trip
  // would prove little.
  ASSERT_NE(reported.find("\\u00ff"), std::string::npos) << reported;
  const std::string handed_back = "{\"transforms\":" + reported + "}";
  ASSERT_EQ(
      morvane_stabilize(copy.c_str(), (deep + "/out3.mkv").c_str(), handed_back.c_str(), &reply), 1)
      << morvane_last_error();
  char trf2[kPathSize];
  // The second analysis of the same input has replaced the registry entry, so this finds the newer
  // file; trf still names the first.
  ASSERT_TRUE(registry_find(input.c_str(), trf2));
  const std::string trf2_text = trf2;
  remove(trf2);
  // With no settings path given, the analysis named that file itself: the transforms name with its
  // last four characters replaced by "_settings.json".
  remove((trf2_text.substr(0, trf2_text.size() - 4) + "_settings.json").c_str());
  unsetenv("TMPDIR");
  remove(trf);
}

}  // namespace
