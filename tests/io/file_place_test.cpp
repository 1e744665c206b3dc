// Where written files go: the links followed, the partial files and their
// final rename, and what a killed writer leaves.
#include "io/file_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/shared_dir.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The kernel's rule for shared directories, applied to links the library
// follows itself.
TEST(FilePlace, LinksInASharedDirectoryAreFollowedOnlyWhenTheirOwnerIsTrusted) {
  if (!can_plant_links()) GTEST_SKIP() << "giving a link another owner needs root";
  TempDir mine;
  const std::string secret = mine.file("secret");
  write_file(secret, "root only");
  SharedDir shared;
  SharedDir theirs;  // a shared directory that belongs to the other user
  ASSERT_EQ(chown(theirs.path().c_str(), kOtherUser, kOtherUser), 0);
  TempDir open_dir;  // everyone may write here, but it is not sticky
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0777), 0);
  ASSERT_TRUE(plant_link(secret, shared.file("foreign"), kOtherUser));
  ASSERT_TRUE(plant_link(secret, shared.file("own"), geteuid()));
  ASSERT_TRUE(plant_link(secret, theirs.file("owners"), kOtherUser));
  ASSERT_TRUE(plant_link(secret, open_dir.file("unsticky"), kOtherUser));
  // A trusted first link does not make a foreign second one trusted.
  ASSERT_TRUE(plant_link(shared.file("foreign"), mine.file("chain"), geteuid()));
  ASSERT_TRUE(plant_link(mine.file("new"), shared.file("foreign_dangling"), kOtherUser));

  const struct {
    std::string path;
    LinkRefusal refusal;
  } cases[] = {
      {shared.file("foreign"), LinkRefusal::kForeignLink},
      {shared.file("own"), LinkRefusal::kNone},
      {theirs.file("owners"), LinkRefusal::kNone},
      {open_dir.file("unsticky"), LinkRefusal::kNone},
      {mine.file("chain"), LinkRefusal::kForeignLink},
      {shared.file("foreign_dangling"), LinkRefusal::kForeignLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FilePlace place;
    EXPECT_EQ(find_file_place(c.path.c_str(), &place), c.refusal);
    if (c.refusal == LinkRefusal::kNone) {
      EXPECT_EQ(place.path, secret);
      EXPECT_TRUE(place.exists);
    }
  }
  EXPECT_FALSE(file_exists(mine.file("new")));
}

TEST(FilePlace, PlainPathsDanglingLinksAndLoops) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("link", dir.file("link2").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink("file/below", dir.file("below_a_file").c_str()), 0);
  ASSERT_EQ(symlink("loop_b", dir.file("loop_a").c_str()), 0);
  ASSERT_EQ(symlink("loop_a", dir.file("loop_b").c_str()), 0);
  const struct {
    const char* name;
    LinkRefusal refusal;
    const char* place;  // relative to dir; "" when refused
    bool exists;
  } cases[] = {
      {"new", LinkRefusal::kNone, "new", false},
      {"file", LinkRefusal::kNone, "file", true},
      {"link2", LinkRefusal::kNone, "file", true},
      {"dangling", LinkRefusal::kDanglingLink, "", false},
      {"below_a_file", LinkRefusal::kDanglingLink, "", false},
      {"loop_a", LinkRefusal::kLinkLoop, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilePlace place;
    EXPECT_EQ(find_file_place(dir.file(c.name).c_str(), &place), c.refusal);
    if (c.refusal != LinkRefusal::kNone) continue;
    EXPECT_EQ(place.path, dir.file(c.place));
    EXPECT_EQ(place.exists, c.exists);
  }
  EXPECT_FALSE(file_exists(dir.file("missing")));
}

TEST(FilePlace, APartialFileNeverReplacesWhatAppearedWhenReplacingIsOff) {
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  FilePlace place;
  ASSERT_EQ(find_file_place(out.c_str(), &place), LinkRefusal::kNone);
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    std::string part;
    const int fd = create_part_file(place, &part);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    if (taken) write_file(out, "someone else's");
    EXPECT_EQ(put_part_in_place(part.c_str(), out, false), taken ? EEXIST : 0);
    EXPECT_EQ(read_file(out), taken ? "someone else's" : "new");
    EXPECT_EQ(file_exists(part), taken);
    if (taken) {
      unlink(part.c_str());
      unlink(out.c_str());
    }
  }
  // Replacing is the default everywhere else.
  std::string part;
  const int fd = create_part_file(place, &part);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(put_part_in_place(part.c_str(), out, true), 0);
  EXPECT_EQ(read_file(out), "");
}

// A partial file whose writer was killed is known by its lock, which nobody
// holds any more; one being written keeps it. A partial file gets its name
// only once locked: one still under its first name counts only once old.
TEST(FilePlace, StalePartialFilesGoAndLiveOnesStay) {
  TempDir dir;
  const std::string out = dir.file("clip.mp4");
  FilePlace place;
  ASSERT_EQ(find_file_place(out.c_str(), &place), LinkRefusal::kNone);
  std::string live, dead, empty_dead;
  const int live_fd = create_part_file(place, &live);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(write(live_fd, "data", 4), 4);
  const int dead_fd = create_part_file(place, &dead);
  ASSERT_GE(dead_fd, 0);
  ASSERT_EQ(write(dead_fd, "data", 4), 4);
  close(dead_fd);
  const int empty_fd = create_part_file(place, &empty_dead);
  ASSERT_GE(empty_fd, 0);
  close(empty_fd);
  // Killed before its rename: young (its writer may be about to lock it)
  // or old.
  const std::string young = dir.file(".clip.mp4.mrn-Young1.new");
  const std::string old = dir.file(".clip.mp4.mrn-Old123.new");
  write_file(young, "");
  write_file(old, "");
  const timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(old.c_str(), long_ago), 0);
  // Other names of the pattern's neighbourhood are not ours to remove.
  for (const char* other :
       {".clip.mp4.mrn-abcde.part", ".clip.mp4.mrn-abc-ef.part", ".clip.mp4.mrn-abcdef.partial",
        ".clip.mp4x.mrn-abcdef.part", "clip.mp4.mrn-abcdef.part"})
    write_file(dir.file(other), "data");
  // Nor is another user's partial file.
  const std::string theirs = dir.file(".clip.mp4.mrn-THEIRS.part");
  write_file(theirs, "data");
  const bool other_owner = can_plant_links() && chown(theirs.c_str(), kOtherUser, kOtherUser) == 0;

  EXPECT_EQ(remove_stale_parts(out), other_owner ? 3 : 4);
  EXPECT_TRUE(file_exists(live));
  EXPECT_FALSE(file_exists(dead));
  EXPECT_FALSE(file_exists(empty_dead));
  EXPECT_TRUE(file_exists(young));
  EXPECT_FALSE(file_exists(old));
  EXPECT_EQ(file_exists(theirs), other_owner);
  EXPECT_EQ(names_in(dir.path()).size(), other_owner ? 8u : 7u);
  close(live_fd);
}

}  // namespace
