#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "common/random_bits.h"
#include "common/text.h"

namespace {

constexpr int kMostLinks = 40;  // as the kernel follows at most
constexpr int kNameAttempts = 100;
// The partial file's name keeps this much of the output's, so it stays
// within the 255 bytes a name may have.
constexpr size_t kNameShown = 200;

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path where a chain of links starting at `path` ends (which need not
// exist yet); false for a loop or a link that cannot be read.
bool follow_links(const char* path, std::string* end) {
  std::string at = path;
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *end = at;
      return true;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    at = target[0] == '/' ? std::string(target) : directory_of(at) + target;
  }
  return false;
}

// Six letters or digits from the kernel's generator.
std::string random_letters() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint64_t bits = random_bits();
  std::string letters;
  for (int i = 0; i < 6; ++i, bits /= 62) letters += kAlphabet[bits % 62];
  return letters;
}

// Opens a pipe for writing without waiting in the kernel for its reader:
// until one comes the open fails with ENXIO, and it is tried again in short
// slices until the job is cancelled.
int open_in_place(const std::string& path, const CancelFlag* cancel, bool* interrupted) {
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    if (cancel && cancel->load(std::memory_order_relaxed) != 0) {
      *interrupted = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
  }
}

}  // namespace

Status OutputFile::open(const char* path, const CancelFlag* cancel) {
  const Status cannot_open = Status::failure("cannot open output file %s", path);
  if (!follow_links(path, &final_path_)) return cannot_open;
  struct stat st;
  const bool exists = stat(final_path_.c_str(), &st) == 0;
  int fd = -1;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe: there is no file to replace, and renaming over it
    // would take the device away from everyone.
    fd = open_in_place(final_path_, cancel, &interrupted_);
  } else {
    const std::string dir = directory_of(final_path_);
    const std::string name = final_path_.substr(dir.size());
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
      part_path_ = dir + "." + name.substr(0, kNameShown) + ".mrn-" + random_letters() + ".part";
      if (part_path_.size() >= static_cast<size_t>(kPartPathSize))
        return Status::failure("output path too long");
      fd = ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) part_path_.clear();
    // The new file is seen by whoever could see the old one, and no more.
    if (fd >= 0 && exists) (void)fchmod(fd, st.st_mode & 0777);
  }
  if (fd < 0) return cannot_open;
  return io_.open_writer(fd, cancel);
}

Status replace_with_part(const char* part_path, const std::string& final_path,
                         const char* output_path) {
  if (rename(part_path, final_path.c_str()) != 0)
    return Status::failure("cannot rename output file to %s", output_path);
  // The rename itself reaches the disk with its directory.
  const std::string dir = directory_of(final_path);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
  return Status();
}
