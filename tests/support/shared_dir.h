// A directory shared as /tmp is (sticky, everyone may write), and links that
// another user plants in it. Only root can give a link another owner; tests
// that need one skip otherwise.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

// The user "nobody".
constexpr uid_t kOtherUser = 65534;

inline bool can_plant_links() { return geteuid() == 0; }

class SharedDir : public TempDir {
 public:
  SharedDir() { chmod(path().c_str(), 01777); }
};

// A link at `link` to `target`, owned by `owner`; false when it cannot be made.
inline bool plant_link(const std::string& target, const std::string& link, uid_t owner) {
  return symlink(target.c_str(), link.c_str()) == 0 && lchown(link.c_str(), owner, owner) == 0;
}
