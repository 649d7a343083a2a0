#include "internal/base/spawn.h"

#include <fcntl.h>

#include <cerrno>

namespace kelvrin::base {

ChildFiles::ChildFiles(int in, int out, int err) { Make({in, out, err}, {}); }

ChildFiles::ChildFiles(int in, int out, int err, std::initializer_list<int> more) { Make({in, out, err}, more); }

// One body for both constructors (not inlined into each): one open of
// /dev/null in the object.
[[gnu::noinline]] void ChildFiles::Make(const int (&from)[3], std::initializer_list<int> more) {
  error_ = posix_spawn_file_actions_init(&actions_);
  if (error_ != 0) return;
  made_ = true;
  for (int fd = 0; fd < 3 && error_ == 0; ++fd) {
    if (from[fd] == kNull) {
      error_ = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // A duplicate onto itself keeps the descriptor open across the exec.
      error_ = posix_spawn_file_actions_adddup2(&actions_, from[fd], fd);
    }
  }
  int to = 3;
  for (int from_fd : more) {
    if (error_ == 0 && from_fd < 3 + static_cast<int>(more.size())) error_ = EBADF;
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from_fd, to);
    ++to;
  }
  if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, to);
}

ChildFiles::~ChildFiles() {
  if (made_) posix_spawn_file_actions_destroy(&actions_);
}

}  // namespace kelvrin::base
