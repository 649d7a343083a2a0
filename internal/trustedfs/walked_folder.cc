#include "internal/trustedfs/walked_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/trusted_file.h"

namespace kelvrin::trustedfs {

namespace {

using base::ErrnoText;

// `dir` without the slashes that end it ("/" stays).
std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

WalkedFolder::~WalkedFolder() {
  if (fd_ >= 0) close(fd_);
}

Result<std::unique_ptr<WalkedFolder>> WalkedFolder::Adopt(int fd, std::string dir) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Error::Format("open %s: %s", dir, ErrnoText(err));
  }
  return std::unique_ptr<WalkedFolder>(new WalkedFolder(fd, st, std::move(dir)));
}

Result<std::unique_ptr<WalkedFolder>> WalkedFolder::Open(const std::string& given, mode_t create_mode) {
  const std::string dir = Trimmed(given.empty() ? "." : given);
  // The walk makes what is missing from the folder before it and walks on
  // into what it made, checked as any other part.
  LinkWalk w = WalkToFolder(dir, create_mode);
  if (Error err = LinkWalkError(dir, w)) return err;
  if (Error err = UnfinishedWalkError(dir, w)) return err;
  if (!w.reached) {
    if (w.exists) return Error::Format("open %s: a folder on the way cannot be searched", dir);
    return Error::Format("open %s: %s", dir, ErrnoText(ENOENT));
  }
  if (!S_ISDIR(w.last.st_mode)) return Error::Format("open %s: not a folder", dir);
  // The folder the walk checked, opened from the walk's own handle without
  // following a name (an open file of /proc reached as a link is not
  // entered) and held only when it is the very folder the walk saw.
  const Error changed = Error::Format("open %s: the folder changed while it was opened", dir);
  int fd = openat(w.folder, w.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return changed;
    return Error::Format("open %s: %s", dir, ErrnoText(errno));
  }
  auto folder = Adopt(fd, dir);
  if (!folder.ok()) return folder.error();
  const struct stat& st = (*folder)->status();
  if (st.st_dev != w.last.st_dev || st.st_ino != w.last.st_ino) return changed;
  return folder;
}

std::string WalkedFolder::FdPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string WalkedFolder::Shown(const std::string& name) const {
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

bool WalkedFolder::Shared() const { return (st_.st_mode & S_IWOTH) != 0; }

Error WalkedFolder::Unfit(const std::string& name, const struct stat& st) const {
  const std::string shown = Shown(name);
  if (!S_ISREG(st.st_mode)) return Error::Format("open %s: not a regular file", shown);
  if (ForeignInSharedFolder(st_, st.st_uid)) {
    return Error::WithCause(
        Error::Format("open %s: owned by %s in a folder that all users can write", shown, OwnerName(st.st_uid))
            .message(),
        ErrPlantedFile());
  }
  if (Shared() && st.st_nlink > 1) {
    return Error::WithCause(
        Error::Format("open %s: the file has %d names, in a folder that all users can write", shown,
                      static_cast<int>(st.st_nlink))
            .message(),
        ErrPlantedFile());
  }
  return Error();
}

}  // namespace kelvrin::trustedfs
