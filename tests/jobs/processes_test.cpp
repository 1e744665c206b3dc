// Processes that use the library at the same time, as two runs of a tool
// in a shell loop would: each one's output is exactly its single run's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_writer.h"
#include "support/media_read.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Starts the host with TMPDIR set to `tmpdir` (shared by all the hosts, as
// /tmp is); its pid, or -1.
pid_t spawn_host(const std::vector<std::string>& args, const std::string& tmpdir) {
  std::vector<std::string> env = {"TMPDIR=" + tmpdir};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
  std::vector<char*> argv, envp;
  static std::string host = MORVANE_STABILIZE_HOST;
  argv.push_back(host.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The host's exit status, or -1 when it did not end within the limit (it
// is killed then).
int wait_host(pid_t pid, std::chrono::seconds limit = 120s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

using Frames = std::vector<std::vector<uint8_t>>;

Frames decoded(const std::string& path) {
  Frames frames;
  int w = 0, h = 0;
  EXPECT_TRUE(decode_gray_frames(path, &frames, &w, &h)) << path;
  return frames;
}

TEST(TwoProcesses, EachOutputIsItsSingleRunWhateverRunsBeside) {
  TempDir dir;
  const std::string tmpdir = dir.file("tmp");
  ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
  // Two videos under different camera paths: one rendered along the other's
  // path would show it.
  const std::string inputs[2] = {dir.file("a.mp4"), dir.file("b.mp4")};
  const MediaSpec clips[2] = {
      {.width = 160, .height = 120, .frames = 20, .camera = shaky_camera(4.0, 0.004, 1)},
      {.width = 160, .height = 120, .frames = 20, .camera = shaky_camera(4.0, 0.004, 2)},
  };
  Frames single[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(make_test_media(inputs[i], clips[i]));
    const std::string out = dir.file("single" + std::to_string(i) + ".mp4");
    ASSERT_EQ(wait_host(spawn_host({inputs[i], out}, tmpdir)), 0);
    single[i] = decoded(out);
    ASSERT_EQ(single[i].size(), 20u);
  }
  ASSERT_NE(single[0], single[1]);

  // Both analyse, wait until both have, then both stabilise.
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string go = dir.file("go" + std::to_string(attempt));
    pid_t hosts[2];
    std::string outputs[2], ready[2];
    for (int i = 0; i < 2; ++i) {
      const std::string tag = std::to_string(attempt) + "-" + std::to_string(i);
      outputs[i] = dir.file("out" + tag + ".mp4");
      ready[i] = dir.file("ready" + tag);
      hosts[i] = spawn_host({inputs[i], outputs[i], ready[i], go}, tmpdir);
      ASSERT_GT(hosts[i], 0);
    }
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while ((!file_exists(ready[0]) || !file_exists(ready[1])) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    write_file(go, "");
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(wait_host(hosts[i]), 0) << "host " << i;
      EXPECT_EQ(decoded(outputs[i]), single[i]) << "host " << i;
    }
  }
}

}  // namespace
