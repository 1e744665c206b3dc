#include "io/file_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/random_bits.h"
#include "common/text.h"

namespace {

constexpr int kMostLinks = 40;  // as the kernel follows at most
constexpr int kNameAttempts = 100;
// The partial file's name keeps this much of the output's, so it stays
// within the 255 bytes a name may have.
constexpr size_t kNameShown = 200;
constexpr char kPartInfix[] = ".mrn-";
constexpr char kPartSuffix[] = ".part";
// The name a partial file is created under: it takes its lock there, and
// only then gets its ".part" name.
constexpr char kNewbornSuffix[] = ".new";
constexpr size_t kRandomLetters = 6;
// How often a pipe is asked again for its reader.
constexpr int kReaderWaitMs = 100;
// A newborn partial file is renamed within microseconds; one this old was
// left by a writer killed in between.
constexpr time_t kNewbornSeconds = 10;

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The kernel's rule: a link in a sticky directory that everyone may write
// is followed only when it is the follower's or the directory owner's.
bool may_follow(const std::string& link, const struct stat& link_st) {
  const std::string dir = directory_of(link);
  struct stat dir_st;
  if (stat(dir.empty() ? "." : dir.c_str(), &dir_st) != 0) return false;
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((dir_st.st_mode & kShared) != kShared) return true;
  return link_st.st_uid == geteuid() || link_st.st_uid == dir_st.st_uid;
}

// Six letters or digits from the kernel's generator.
std::string random_letters() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint64_t bits = random_bits();
  std::string letters;
  for (size_t i = 0; i < kRandomLetters; ++i, bits /= 62) letters += kAlphabet[bits % 62];
  return letters;
}

// ".NAME.mrn-" for the place's name, where the random letters follow.
std::string part_prefix(const std::string& name) {
  // Appended in place: `"." + std::string` trips a -Wrestrict false positive of GCC 12 at -O3.
  std::string prefix = ".";
  prefix.append(name, 0, kNameShown);
  prefix += kPartInfix;
  return prefix;
}

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `entry` is "<prefix>XXXXXX<suffix>".
bool has_part_pattern(const std::string& entry, const std::string& prefix, const char* suffix) {
  const size_t length = strlen(suffix);
  if (entry.size() != prefix.size() + kRandomLetters + length) return false;
  if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  if (entry.compare(prefix.size() + kRandomLetters, length, suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + kRandomLetters; ++i)
    if (!is_letter_or_digit(entry[i])) return false;
  return true;
}

// Renames without replacing anything; 0 or the errno value (EEXIST when
// something stands at `to`).
int rename_keeping(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails just the same when
  // the name is taken; one without hard links gets a look first.
  if (link(from, to) == 0) {
    (void)unlink(from);  // the file is in place; the spare name goes
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st;
  if (lstat(to, &st) == 0) return EEXIST;
  return rename(from, to) == 0 ? 0 : errno;
}

void sync_directory(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);  // at worst the rename reaches the disk a little later
  close(fd);
}

// Whether a partial file is one a killed writer left: the caller's own, a
// regular file, and nobody holds its lock (which `fd` then holds). A newborn
// one counts only once it is old: its writer locks it just after creating
// it.
bool left_by_a_dead_writer(int fd, bool newborn) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  if (newborn && time(nullptr) - st.st_mtime < kNewbornSeconds) return false;
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

const char* link_refusal_text(LinkRefusal refusal) {
  switch (refusal) {
    case LinkRefusal::kForeignLink:
      return "a link of another user in a shared directory";
    case LinkRefusal::kDanglingLink:
      return "a link to nothing";
    case LinkRefusal::kLinkLoop:
      return "too many levels of links";
    case LinkRefusal::kNone:
      break;
  }
  return "";
}

LinkRefusal find_file_place(const char* path, FilePlace* place) {
  std::string at = path;
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) {
      if (hops > 0 && (errno == ENOENT || errno == ENOTDIR)) return LinkRefusal::kDanglingLink;
      *place = FilePlace{.path = at};
      return LinkRefusal::kNone;
    }
    if (!S_ISLNK(st.st_mode)) {
      *place = FilePlace{.path = at, .exists = true, .st = st};
      return LinkRefusal::kNone;
    }
    if (!may_follow(at, st)) return LinkRefusal::kForeignLink;
    char target[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) return LinkRefusal::kDanglingLink;
    target[n] = '\0';
    at = target[0] == '/' ? std::string(target) : directory_of(at) + target;
  }
  return LinkRefusal::kLinkLoop;
}

bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int create_part_file(const FilePlace& place, std::string* part_path) {
  const std::string dir = directory_of(place.path);
  const std::string prefix = dir + part_prefix(place.path.substr(dir.size()));
  int error = EEXIST;
  for (int attempt = 0; error == EEXIST && attempt < kNameAttempts; ++attempt) {
    const std::string letters = random_letters();
    const std::string newborn = prefix + letters + kNewbornSuffix;
    *part_path = prefix + letters + kPartSuffix;
    if (newborn.size() >= static_cast<size_t>(kPartPathSize)) {
      error = ENAMETOOLONG;
      break;
    }
    const int fd =
        open(newborn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Where the file system has no such locks, a later run cannot take the
    // lock either and so leaves the file alone.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    // The new file is seen by whoever could see the old one, and no more;
    // failing that it keeps the mode any new file gets.
    if (place.exists) (void)fchmod(fd, place.st.st_mode & 0777);
    // The ".part" name appears with the lock already held, so a later run
    // never takes a living writer's partial file for a dead one's.
    error = rename_keeping(newborn.c_str(), part_path->c_str());
    if (error == 0) return fd;
    (void)unlink(newborn.c_str());
    close(fd);
  }
  part_path->clear();
  errno = error;
  return -1;
}

int put_part_in_place(const char* part_path, const std::string& place, bool replace) {
  // Everything that may fail comes before the rename: after it the output
  // is in place and the job done.
  const std::string dir = directory_of(place);
  const int error = replace ? (rename(part_path, place.c_str()) == 0 ? 0 : errno)
                            : rename_keeping(part_path, place.c_str());
  if (error != 0) return error;
  sync_directory(dir);
  return 0;
}

int open_in_place(const std::string& path, bool (*go_on)(const void* context), const void* context,
                  bool* interrupted) {
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return fd;
      close(fd);
      errno = EEXIST;
      return -1;
    }
    if (errno != ENXIO) return -1;
    if (!go_on(context)) {
      *interrupted = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kReaderWaitMs));
  }
}

int remove_stale_parts(const std::string& place) {
  const std::string dir = directory_of(place);
  const std::string prefix = part_prefix(place.substr(dir.size()));
  DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
  if (!listing) return 0;
  const int dir_fd = dirfd(listing);
  int removed = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const bool newborn = has_part_pattern(name, prefix, kNewbornSuffix);
    if (!newborn && !has_part_pattern(name, prefix, kPartSuffix)) continue;
    const int fd =
        openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // The name must still be the file whose lock was taken.
    struct stat held, named;
    if (left_by_a_dead_writer(fd, newborn) && fstat(fd, &held) == 0 &&
        fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++removed;
    }
    close(fd);
  }
  closedir(listing);
  return removed;
}
