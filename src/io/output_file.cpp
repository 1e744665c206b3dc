#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/file_place.h"

namespace {

bool not_cancelled(const void* cancel) {
  const auto* flag = static_cast<const CancelFlag*>(cancel);
  return !flag || flag->load(std::memory_order_relaxed) == 0;
}

}  // namespace

Status OutputFile::open(const char* path, const CancelFlag* cancel, bool replace) {
  FilePlace place;
  if (const LinkRefusal refusal = find_file_place(path, &place); refusal != LinkRefusal::kNone)
    return Status::failure("cannot open output file %s: %s", path, link_refusal_text(refusal));
  final_path_ = place.path;
  int fd = -1;
  if (place.exists && !S_ISREG(place.st.st_mode)) {
    // A device or a pipe: there is no file to replace, and renaming over it
    // would take the device away from everyone.
    fd = open_in_place(final_path_, not_cancelled, cancel, &interrupted_);
  } else if (place.exists && !replace) {
    return Status::failure("output file %s already exists", path);
  } else {
    fd = create_part_file(place, &part_path_);
    if (fd < 0 && errno == ENAMETOOLONG) return Status::failure("output path too long");
    if (fd >= 0) lock_.reset(dup(fd));
  }
  if (fd < 0) {
    if (interrupted_) return Status::cancellation();
    return Status::failure("cannot open output file %s", path);
  }
  Status writer = io_.open_writer(fd, cancel);
  // A partial file that is not handed on is not left behind either.
  if (!writer.ok() && !part_path_.empty()) {
    unlink(part_path_.c_str());
    part_path_.clear();
  }
  return writer;
}

Status replace_with_part(const char* part_path, const std::string& final_path,
                         const char* output_path, bool replace) {
  const int error = put_part_in_place(part_path, final_path, replace);
  if (error == EEXIST && !replace)
    return Status::failure("output file %s already exists", output_path);
  if (error != 0) return Status::failure("cannot rename output file to %s", output_path);
  return Status();
}
