#include "internal/cliutil/walked_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"
#include "internal/cliutil/path_trust.h"
#include "internal/cliutil/trusted_file.h"

namespace kelvrin::cliutil {

namespace {

using base::ErrnoText;

// `dir` without the slashes that end it ("/" stays).
std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The refusal of the folder `dir` itself, in the words of a walk's.
Error UntrustedFolder(const std::string& dir, const struct stat& st) {
  const bool owned = st.st_uid == 0 || st.st_uid == geteuid();
  if (owned && ((st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0)) return Error();
  LinkWalk w;
  w.refused = EACCES;
  w.kind = owned ? LinkWalk::Untrusted::kOpenFolder : LinkWalk::Untrusted::kFolder;
  w.part = dir;
  w.part_owner = st.st_uid;
  return LinkWalkError(dir, w);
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
  // A walk, then (when a folder is missing) a make from the folder before
  // it and a walk again: twice at most, since a name made and then taken
  // away again is a name another user is playing with.
  for (int round = 0; round < 3; ++round) {
    LinkWalk w = FollowLinks(dir);
    if (Error err = LinkWalkError(dir, w)) return err;
    if (w.reached) {
      if (!S_ISDIR(w.last.st_mode)) return Error::Format("open %s: not a folder", dir);
      int fd = openat(w.folder, w.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // changed since the walk
        return Error::Format("open %s: %s", dir, ErrnoText(errno));
      }
      auto folder = Adopt(fd, dir);
      if (!folder.ok()) return folder.error();
      const struct stat& st = (*folder)->status();
      if (st.st_dev != w.last.st_dev || st.st_ino != w.last.st_ino) continue;
      if (Error err = UntrustedFolder(dir, st)) return err;
      return folder;
    }
    if (w.exists) return Error::Format("open %s: a folder on the way cannot be searched", dir);
    if (create_mode == 0 || round == 2) return Error::Format("open %s: %s", dir, ErrnoText(ENOENT));
    // Make the missing folder where the walk says it goes (the target of
    // a link at its end), from its own parent, walked and checked first.
    const std::string target = Trimmed(w.path);
    const std::string parent_path = Dir(target);
    if (Trimmed(parent_path) == target) return Error::Format("open %s: %s", dir, ErrnoText(ENOENT));
    auto parent = Open(parent_path, create_mode);
    if (!parent.ok()) return parent.error();
    const std::string name = BaseName(target);
    if (mkdirat((*parent)->fd(), name.c_str(), create_mode) != 0 && errno != EEXIST) {
      return Error::Format("mkdir %s: %s", target, ErrnoText(errno));
    }
  }
  return Error::Format("open %s: the folder changed while it was opened", dir);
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

}  // namespace kelvrin::cliutil
