// Jobs whose files are pipes, devices or names of the network: every wait
// ends within about a second of morvane_cancel, morvane_free returns, and
// what cannot be waited for fails at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "morvane.h"
#include "support/clip_writer.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a job may take to end once cancelled: the waits poll in slices
// of 100 ms; the rest is margin for slow (sanitized) builds.
constexpr auto kCancelReach = 2000ms;

// The files of one case, made in the test's directory.
struct Files {
  TempDir dir;
  std::string clip;        // a valid clip that has been analysed
  std::string unanalysed;  // a copy of it, under a name no analysis registered
  std::string fifo;        // a pipe that nobody opens from the other side
  std::string fifo_ts;     // another one, whose name asks for MPEG-TS, which a pipe can carry
};

// A writer that sends the first bytes of the clip and then nothing more,
// until the test ends.
class SlowWriter {
 public:
  explicit SlowWriter(const Files& f)
      : thread_([this, path = f.fifo, bytes = read_file(f.clip)] {
          int fd = -1;
          while (fd < 0 && !stop_) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(5ms);
          }
          if (fd < 0) return;
          if (write(fd, bytes.data(), 2000) != 2000) ADD_FAILURE() << "short write";
          while (!stop_) std::this_thread::sleep_for(5ms);
          close(fd);
        }) {}
  ~SlowWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct WaitCase {
  const char* name;
  // Starts the job; -1 when it could not be started.
  std::function<int(const Files&)> start;
  // The job waits until cancelled; otherwise it ends on its own, failed.
  bool waits;
  const char* error = "";       // the message of a job that fails on its own
  bool stalled_writer = false;  // the pipe gets a writer that sends a little, then stalls
  bool stalled_reader = false;  // the MPEG-TS pipe gets a reader that never reads
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class Waits : public ::testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    files_.clip = files_.dir.file("clip.mkv");
    std::string error;
    ASSERT_TRUE(make_test_media(files_.clip, {.width = 96, .height = 64, .frames = 8}, &error))
        << error;
    const char* analysis = nullptr;
    ASSERT_EQ(morvane_analyze(files_.clip.c_str(), files_.dir.file("s.json").c_str(), &analysis), 1)
        << morvane_last_error();
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(analysis, &doc));
    transforms_ = string_member(doc, "transforms_path");
    files_.unanalysed = files_.dir.file("copy.mkv");
    write_file(files_.unanalysed, read_file(files_.clip));
    files_.fifo = files_.dir.file("pipe.mp4");
    ASSERT_EQ(mkfifo(files_.fifo.c_str(), 0600), 0);
    files_.fifo_ts = files_.dir.file("pipe.ts");
    ASSERT_EQ(mkfifo(files_.fifo_ts.c_str(), 0600), 0);
  }

  void TearDown() override { remove(transforms_.c_str()); }

  Files files_;
  std::string transforms_;  // the analysis's, in the temporary directory
};

TEST_P(Waits, EndWithinASecondOfTheCancelAndFreeReturns) {
  const WaitCase& c = GetParam();
  std::unique_ptr<SlowWriter> writer;
  if (c.stalled_writer) writer = std::make_unique<SlowWriter>(files_);
  const int reader = c.stalled_reader ? open(files_.fifo_ts.c_str(), O_RDONLY | O_NONBLOCK) : -1;
  const int job = c.start(files_);
  ASSERT_GE(job, 0) << morvane_last_error();
  int state = MORVANE_JOB_RUNNING;
  if (c.waits) {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(morvane_status(job), MORVANE_JOB_RUNNING) << morvane_result(job);
    const auto cancelled_at = Clock::now();
    morvane_cancel(job);
    while ((state = morvane_status(job)) == MORVANE_JOB_RUNNING &&
           Clock::now() - cancelled_at < 10s) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(Clock::now() - cancelled_at, kCancelReach);
    EXPECT_EQ(state, MORVANE_JOB_CANCELLED) << morvane_result(job);
  } else {
    const auto started_at = Clock::now();
    while ((state = morvane_status(job)) == MORVANE_JOB_RUNNING && Clock::now() - started_at < 10s)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state, MORVANE_JOB_FAILED);
    std::string error = c.error;  // %s stands for the pipe
    if (const size_t at = error.find("%s"); at != std::string::npos)
      error.replace(at, 2, files_.fifo);
    EXPECT_EQ(std::string(morvane_result(job)), "{\"ok\":false,\"error\":\"" + error + "\"}");
  }
  Watchdog watchdog(10s, "morvane_free");
  morvane_free(job);
  EXPECT_EQ(morvane_status(job), -1);
  if (reader >= 0) close(reader);
}

int analyze(const std::string& input, const std::string& settings = "") {
  return morvane_analyze_start(input.c_str(), settings.empty() ? nullptr : settings.c_str());
}

int stabilize(const std::string& input, const std::string& output,
              const std::string& options = "") {
  return morvane_stabilize_start(input.c_str(), output.c_str(), options.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, Waits,
    ::testing::Values(
        WaitCase{"AnalysisOfAPipeWithoutWriter", [](const Files& f) { return analyze(f.fifo); },
                 true},
        WaitCase{"StabilizeOfAPipeWithoutWriter",
                 [](const Files& f) { return stabilize(f.fifo, f.dir.file("out.mp4")); }, true},
        WaitCase{"AnalysisOfAPipeWhoseWriterStalls", [](const Files& f) { return analyze(f.fifo); },
                 true, "", true},
        WaitCase{"AnalysisOfAnUnreachableNetworkName",
                 [](const Files&) { return analyze("udp://10.255.255.1:9/clip.ts"); }, false,
                 "open input: No such file or directory"},
        WaitCase{"StabilizeIntoAPipeWithoutReader",
                 [](const Files& f) { return stabilize(f.clip, f.fifo_ts); }, true},
        // Long enough to fill the pipe, on the short clip's camera path.
        WaitCase{"StabilizeIntoAPipeWhoseReaderStalls",
                 [](const Files& f) {
                   const std::string long_clip = f.dir.file("long.mkv");
                   if (!make_test_media(long_clip, {.width = 320, .height = 240, .frames = 150}))
                     return -1;
                   return stabilize(long_clip, f.fifo_ts,
                                    "{\"settings\":\"" + f.dir.file("s.json") + "\"}");
                 },
                 true, "", false, true},
        WaitCase{"TransformsFromAPipe",
                 [](const Files& f) {
                   return stabilize(f.unanalysed, f.dir.file("out.mp4"),
                                    "{\"transforms\":\"" + f.fifo + "\"}");
                 },
                 false, "transforms file %s is not a regular file"},
        WaitCase{"TransformsFromAnEndlessDevice",
                 [](const Files& f) {
                   return stabilize(f.unanalysed, f.dir.file("out.mp4"),
                                    "{\"transforms\":\"/dev/zero\"}");
                 },
                 false, "transforms file /dev/zero is not a regular file"},
        WaitCase{"SettingsFromAPipe",
                 [](const Files& f) {
                   return stabilize(f.unanalysed, f.dir.file("out.mp4"),
                                    "{\"settings\":\"" + f.fifo + "\"}");
                 },
                 false, "settings file %s is not a regular file"},
        WaitCase{"SettingsFromAnEndlessDevice",
                 [](const Files& f) {
                   return stabilize(f.unanalysed, f.dir.file("out.mp4"),
                                    "{\"settings\":\"/dev/zero\"}");
                 },
                 false, "settings file /dev/zero is not a regular file"},
        WaitCase{"SettingsIntoAPipeWithoutReader",
                 [](const Files& f) { return analyze(f.clip, f.fifo); }, false,
                 "cannot write settings %s"},
        WaitCase{"TransformsFromAnUnreachableNetworkName",
                 [](const Files& f) {
                   return stabilize(f.unanalysed, f.dir.file("out.mp4"),
                                    "{\"transforms\":\"udp://10.255.255.1:9/t.trf\"}");
                 },
                 false, "no transforms — run analyze first"},
        WaitCase{"StabilizeOfAnUnreachableNetworkName",
                 [](const Files& f) {
                   return stabilize("http://10.255.255.1:9/clip.mp4", f.dir.file("out.mp4"));
                 },
                 false, "open input: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
