#include "jobs/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/testing.h"
#include "morvane.h"

namespace {

std::string found(const std::string& input) {
  char out[kPathSize];
  return registry_find(input.c_str(), out) ? std::string(out) : std::string("<none>");
}

// Input paths of the entries in use, front first; "-" for entries out of use.
std::vector<std::string> order() {
  std::vector<std::string> inputs;
  for (const RegistryEntry& e : g_registry) inputs.push_back(e.in_use ? e.input_path : "-");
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
  EXPECT_STREQ(g_registry[2].input_path, "a");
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

TEST(TempNames, NumberedFromOneForEveryJob) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (int n = 1; n <= 3; ++n) {
    sessions.push_back(std::make_unique<Session>());
    gen_tmp_paths(sessions.back().get());
    EXPECT_EQ(sessions.back()->transforms_path, "/tmp/mrn_" + std::to_string(n) + ".trf");
    EXPECT_EQ(sessions.back()->tmp_settings_path,
              "/tmp/mrn_" + std::to_string(n) + "_settings.json");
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
  EXPECT_STREQ(g_sessions[0].tmp_settings_path, "/tmp/mrn_1_settings.json");
  EXPECT_STREQ(g_sessions[1].tmp_settings_path, "/tmp/mrn_2_settings.json");
  EXPECT_STREQ(g_sessions[1].transforms_path, "/tmp/mrn_2.trf");
  EXPECT_STREQ(g_sessions[2].tmp_settings_path, "/tmp/mrn_3_settings.json");
  EXPECT_STREQ(g_sessions[2].transforms_path, "/tmp/mrn_3.trf");
  EXPECT_STREQ(g_sessions[2].settings_path, "/nonexistent/s.json");
  // The failed jobs' clean-up must not remove names that another process's
  // jobs may be using right now.
  for (int job = 0; job < 3; ++job) {
    g_sessions[job].transforms_path[0] = '\0';
    g_sessions[job].tmp_settings_path[0] = '\0';
    morvane_free(job);
  }
}

}  // namespace
