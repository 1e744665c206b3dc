// Where a file that the library or its command writes ends up, and how it
// gets there. Links at the named path are followed as the kernel's own
// guard for shared directories follows them (fs.protected_symlinks): in a
// sticky directory that everyone may write, only a link of the caller's or
// of the directory's owner is followed, so no other user can point a write
// at a file of ours. A link to nothing is never followed: it would create a
// file wherever it points.
//
// A regular file is written as a partial file beside its place,
// ".NAME.mrn-XXXXXX.part", and renamed over the place once complete. The
// writer holds an flock on the partial file until it is renamed or removed,
// so a later run can tell a file whose writer was killed from one being
// written (remove_stale_parts). The file is created as ".NAME.mrn-XXXXXX.new"
// and gets its ".part" name only once locked.
#pragma once

#include <sys/stat.h>

#include <string>

// Why the links at a path are not followed.
enum class LinkRefusal {
  kNone,
  kForeignLink,   // another user's link in a shared directory
  kDanglingLink,  // a link to nothing
  kLinkLoop,      // a loop, or more links than the kernel follows
};

// The reason in words, for the message that names the file.
const char* link_refusal_text(LinkRefusal refusal);

// The place a path leads to.
struct FilePlace {
  std::string path;  // where the chain of links ends: the path itself without one
  bool exists = false;
  struct stat st {};  // what stands there, when something does
};

// Follows the links at `path` by the rule above. Anything that makes the
// path unusable otherwise (a missing directory, no permission) is left for
// the open or the creation to report.
LinkRefusal find_file_place(const char* path, FilePlace* place);

// Whether two paths name one existing file (device and inode), however
// spelled and through whatever links.
bool same_file(const char* a, const char* b);

// Creates the partial file of a regular file's place, exclusively and
// without following a link, with the mode of the file it will replace (else
// the mode any new file gets), and takes its lock. The descriptor holds the
// lock while it or a duplicate of it stays open. -1 with errno on failure
// (ENAMETOOLONG when the partial file's name would not fit kPartPathSize).
int create_part_file(const FilePlace& place, std::string* part_path);

// Renames a finished partial file over its place and makes the rename
// durable. With `replace` false nothing that stands at the place by then is
// replaced: the call fails with EEXIST. 0, or the errno value.
int put_part_in_place(const char* part_path, const std::string& place, bool replace);

// Opens a pipe or a device at `path` for writing without waiting in the
// kernel for a reader: until one comes the open is tried again in short
// slices, as long as `go_on(context)` says so (false sets *interrupted). A
// link or a regular file found there by then is refused (-1, ELOOP or
// EEXIST): the caller looked before and saw neither.
int open_in_place(const std::string& path, bool (*go_on)(const void* context), const void* context,
                  bool* interrupted);

// Removes the partial files of `place` (of the name patterns above, beside
// it) that the caller owns and whose writer is gone: nobody holds their
// lock. A ".new" file goes only once it is some seconds old: its writer may
// not have locked it yet. Returns how many went.
int remove_stale_parts(const std::string& place);
