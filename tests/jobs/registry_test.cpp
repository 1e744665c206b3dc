#include "jobs/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "jobs/session_table.h"
#include "jobs/temp_names.h"
#include "jobs/testing.h"
#include "morvane.h"
#include "support/temp_dir.h"

namespace {

std::string found(const std::string& input) {
  char out[kPathSize];
  return registry_find(input.c_str(), out) ? std::string(out) : std::string("<none>");
}

// Input paths of the entries in use, front first; "-" for entries out of use.
std::vector<std::string> order() {
  std::vector<std::string> inputs;
  for (const RegistryEntry& e : jobs_testing::g_registry)
    inputs.push_back(e.in_use ? e.input_path : "-");
  return inputs;
}

TEST(Registry, NewInputsGoToTheFrontAndTheEighthFallsOff) {
  for (int i = 1; i <= 9; ++i)
    registry_record(("in" + std::to_string(i)).c_str(), ("t" + std::to_string(i)).c_str());
  EXPECT_EQ(order(),
            (std::vector<std::string>{"in9", "in8", "in7", "in6", "in5", "in4", "in3", "in2"}));
  EXPECT_EQ(found("in1"), "<none>");
  EXPECT_EQ(found("in2"), "t2");
  EXPECT_EQ(found("in9"), "t9");
}

TEST(Registry, SameInputIsOverwrittenInPlace) {
  registry_record("a", "ta1");
  registry_record("b", "tb");
  registry_record("a", "ta2");
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "-", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(found("a"), "ta2");
}

// A forgotten entry keeps its place (new inputs never reuse it) until it is
// pushed out; a new record of the same input is a new front entry.
TEST(Registry, ForgetTakesTheEntryOutOfUseButItKeepsItsPlace) {
  registry_record("a", "ta");
  registry_record("b", "tb");
  registry_forget("a");
  registry_forget("never recorded");
  EXPECT_EQ(found("a"), "<none>");
  EXPECT_EQ(found("b"), "tb");
  registry_record("c", "tc");
  EXPECT_EQ(order(), (std::vector<std::string>{"c", "b", "-", "-", "-", "-", "-", "-"}));
  EXPECT_STREQ(jobs_testing::g_registry[2].input_path, "a");
  registry_record("a", "ta2");
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "c", "b", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(found("a"), "ta2");
}

TEST(Registry, PathsAreExactBytesAndCutAt1023) {
  registry_record("clip.mp4", "t");
  EXPECT_EQ(found("./clip.mp4"), "<none>");
  EXPECT_EQ(found("clip.mp4 "), "<none>");
  const std::string input(1500, 'i'), transforms(1500, 't');
  registry_record(input.c_str(), transforms.c_str());
  EXPECT_EQ(found(input.substr(0, 1023)), transforms.substr(0, 1023));
}

// The parts of a generated name: directory, process id, random tag and
// number; false when the name is not one.
struct TempName {
  std::string dir;
  int pid = 0;
  std::string tag;
  int n = 0;
};

bool parse_names(const Session& s, TempName* name) {
  static const std::regex transforms(R"re(^(.*/)mrn_(\d+)-([0-9a-f]{16})_(\d+)\.trf$)re");
  std::smatch m;
  const std::string path = s.transforms_path;
  if (!std::regex_match(path, m, transforms)) return false;
  *name = {m[1], std::stoi(m[2]), m[3], std::stoi(m[4])};
  // The settings name is the same but for its ending.
  return s.tmp_settings_path == path.substr(0, path.size() - 4) + "_settings.json";
}

// Sets TMPDIR for one test, and puts back what was there.
class TmpdirScope {
 public:
  explicit TmpdirScope(const char* value) {
    if (const char* old = getenv("TMPDIR")) old_ = old, had_ = true;
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }
  ~TmpdirScope() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(TempNames, OwnToTheProcessAndNumberedFromOne) {
  TmpdirScope no_tmpdir(nullptr);
  std::string tag;
  for (int n = 1; n <= 3; ++n) {
    auto s = std::make_unique<Session>();
    gen_tmp_paths(s->transforms_path, s->tmp_settings_path);
    TempName name;
    ASSERT_TRUE(parse_names(*s, &name)) << s->transforms_path << " " << s->tmp_settings_path;
    EXPECT_EQ(name.dir, "/tmp/");
    EXPECT_EQ(name.pid, getpid());
    EXPECT_EQ(name.n, n);
    if (n == 1) tag = name.tag;
    EXPECT_EQ(name.tag, tag);  // one tag for the whole process
  }

  // A forked child, which shares the counter's value, draws a tag of its own.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Session s{};
    gen_tmp_paths(s.transforms_path, s.tmp_settings_path);
    const ssize_t written = write(fds[1], s.transforms_path, strlen(s.transforms_path));
    _exit(written > 0 ? 0 : 1);
  }
  close(fds[1]);
  char text[kPathSize] = "";
  const ssize_t got = read(fds[0], text, sizeof text - 1);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(got, 0);
  Session from_child{};
  copy_text(from_child.transforms_path, text);
  std::string settings(text);
  settings.replace(settings.size() - 4, 4, "_settings.json");
  copy_text(from_child.tmp_settings_path, settings.c_str());
  TempName name;
  ASSERT_TRUE(parse_names(from_child, &name)) << text;
  EXPECT_EQ(name.pid, child);
  EXPECT_EQ(name.n, 4);
  EXPECT_NE(name.tag, tag);
}

TEST(TempNames, InTmpdirWhenItIsAnAbsoluteExistingDirectory) {
  TempDir dir;
  write_file(dir.file("plain"), "");
  // A directory too deep for a name to fit beneath it in 1023 bytes.
  std::string deep = dir.path();
  while (deep.size() < 1000) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  const struct {
    std::string tmpdir;
    std::string dir;
  } cases[] = {
      {dir.path(), dir.path() + "/"},
      {dir.path() + "/", dir.path() + "/"},
      {"relative/dir", "/tmp/"},
      {dir.file("missing"), "/tmp/"},
      {dir.file("plain"), "/tmp/"},
      {"", "/tmp/"},
      {deep, "/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    TmpdirScope tmpdir(c.tmpdir.c_str());
    auto s = std::make_unique<Session>();
    gen_tmp_paths(s->transforms_path, s->tmp_settings_path);
    TempName name;
    ASSERT_TRUE(parse_names(*s, &name)) << s->transforms_path;
    EXPECT_EQ(name.dir, c.dir);
  }
}

// Both start calls take numbers, in the order of the starts.
TEST(TempNames, BothJobKindsTakeTheNextNumber) {
  const int first = morvane_stabilize_start("/nonexistent/in.mp4", "/nonexistent/out.mp4", nullptr);
  const int second = morvane_analyze_start("/nonexistent/in.mp4", nullptr);
  const int third = morvane_analyze_start("/nonexistent/in.mp4", "/nonexistent/s.json");
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 1);
  ASSERT_EQ(third, 2);
  for (int job = 0; job < 3; ++job)
    while (morvane_status(job) == MORVANE_JOB_RUNNING) std::this_thread::yield();
  for (int job = 0; job < 3; ++job) {
    TempName name;
    ASSERT_TRUE(parse_names(*session_of(job), &name)) << session_of(job)->transforms_path;
    EXPECT_EQ(name.n, job + 1);
  }
  EXPECT_STREQ(session_of(2)->settings_path, "/nonexistent/s.json");
  for (int job = 0; job < 3; ++job) morvane_free(job);
}

}  // namespace
