/*
 * Reads a folder's names through a descriptor of its own, opened again as "." from the caller's
 * and wrapped in a DIR stream that the reader owns and closes. The constructor keeps the errno of
 * a failed reopen, and Next stops for good once error_ is set, until Rewind clears it.
 * ListFolderNames drives one reader up to its limit and returns the reader's error.
 */
#include "internal/trustedfs/folder_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvrin::trustedfs {

FolderNames::FolderNames(int dir) {
  // The folder itself again, never a name in it: "." is no link.
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  dir_ = fdopendir(fd);
  if (dir_ == nullptr) {
    error_ = errno;
    // fdopendir failed and so did not take the descriptor: it is closed here, or it would stay
    // open.
    close(fd);
  }
}

FolderNames::~FolderNames() {
  if (dir_ != nullptr) closedir(dir_);
}

bool FolderNames::Next(FolderName* out) {
  if (dir_ == nullptr || error_ != 0) return false;
  for (;;) {
    // readdir gives null both at the end and on failure, so errno is cleared first: at the end
    // error_ stays 0.
    errno = 0;
    struct dirent* e = readdir(dir_);
    if (e == nullptr) {
      error_ = errno;
      return false;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out->name = e->d_name;
    out->type = e->d_type;
    return true;
  }
}

int FolderNames::fd() const { return dir_ != nullptr ? dirfd(dir_) : -1; }

long FolderNames::Tell() const { return dir_ != nullptr ? telldir(dir_) : 0; }

void FolderNames::Seek(long at) {
  if (dir_ != nullptr) seekdir(dir_, at);
}

void FolderNames::Rewind() {
  if (dir_ == nullptr) return;
  rewinddir(dir_);
  error_ = 0;
}

int ListFolderNames(int dir, std::vector<FolderName>* out, size_t limit) {
  FolderNames names(dir);
  FolderName n;
  for (size_t read = 0; read < limit && names.Next(&n); read++) out->push_back(std::move(n));
  return names.error();
}

}  // namespace kelvrin::trustedfs
