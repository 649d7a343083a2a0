// Deep folder trees for tests of their removal: chains of folders, one in
// the other, as deep as a test wants, made and measured one folder at a
// time from the folder above (openat), so that neither needs a path as long
// as the chain or a descriptor per level; and a lowered limit of open
// descriptors, under which a removal that held one per level fails.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/process_limit.h"

namespace kelvrin::testing {

// Makes `depth` folders named `name` one in the other below the folder
// `top` (made first, with its parents, when missing); `each`, when given,
// is called in every folder of the chain with the folder's descriptor and
// its level (1 for the first), to put more there. False when a call
// failed.
inline bool MakeFolderChain(const std::string& top, int depth, const std::string& name = "d",
                            const std::function<bool(int dir, int level)>& each = {}) {
  std::error_code ec;
  std::filesystem::create_directories(top, ec);
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  for (int level = 1; level <= depth; level++) {
    int next = -1;
    if (mkdirat(dir, name.c_str(), 0755) == 0) {
      next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(dir);
    if (next < 0) return false;
    dir = next;
    if (each && !each(dir, level)) {
      close(dir);
      return false;
    }
  }
  close(dir);
  return true;
}

// How many folders named `name`, one in the other, stand below `top`
// (-1 when `top` is no folder).
inline int FolderChainDepth(const std::string& top, const std::string& name = "d") {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  int depth = 0;
  while (true) {
    int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return depth;
    dir = next;
    depth++;
  }
}

// While one lives, this process (and every program it starts) may hold at
// most `limit` open descriptors: no new descriptor gets a number of `limit`
// or more.
class DescriptorLimit : public ProcessLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) : ProcessLimit(RLIMIT_NOFILE, limit) {}
};

}  // namespace kelvrin::testing
