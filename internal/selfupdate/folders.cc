#include "internal/selfupdate/folders.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/trusted_file.h"

namespace kelvrin::selfupdate {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Takes `fd` (a folder opened as `path`) when the folder itself is trusted.
Result<Folder> Checked(int fd, const std::string& path) {
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::Format("open %s: %s", path, base::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error::Format("open %s: not a folder", path);
  if (!TrustedOwner(st.st_uid)) {
    return Error::Format("open %s: the folder %s is owned by %s, not by this user or root", path, path,
                         trustedfs::OwnerName(st.st_uid));
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error::Format("open %s: the folder %s (owned by %s) can be written by all users and is not sticky", path,
                         path, trustedfs::OwnerName(st.st_uid));
  }
  return Folder(owned.Release(), path);
}

// `name` in the folder `dir` (shown as `path`), made first when missing and
// `create` is set.
Result<Folder> OpenAt(int dir, const std::string& name, const std::string& path, bool create, mode_t mode) {
  int fd = openat(dir, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Format("mkdir %s: %s", path, base::ErrnoText(errno));
    }
    fd = openat(dir, name.c_str(), kFolderFlags);
  }
  if (fd < 0) return Error::Format("open %s: %s", path, base::ErrnoText(errno));
  return Checked(fd, path);
}

}  // namespace

Folder::Folder(Folder&& other) noexcept { *this = std::move(other); }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

std::string Folder::Join(std::string_view name) const {
  std::string out = path_;
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

Result<Folder> OpenInstallFolder(const std::string& path, bool create, mode_t mode) {
  // Missing folders are made by the walk, each from the folder before it,
  // and walked into as any other part.
  trustedfs::LinkWalk w = trustedfs::WalkToFolder(path, create ? mode : 0);
  if (w.outcome == trustedfs::LinkWalk::Outcome::kRefused) return trustedfs::LinkWalkError(path, w);
  if (Error err = trustedfs::UnfinishedWalkError(path, w)) return err;
  if (!w.Reached()) {
    // The walk stopped on its way (a folder it cannot search, a name that is
    // not a folder) or found nothing: nothing is opened past what it saw.
    return Error::Format("open %s: %s", path, base::ErrnoText(w.Exists() ? EACCES : ENOENT));
  }
  // The folder the walk holds, opened afresh for reading from its handle.
  return OpenAt(w.folder, w.name, path, false, mode);
}

Result<Folder> OpenSubfolder(const Folder& dir, const std::string& name, bool create, mode_t mode) {
  return OpenAt(dir.fd(), name, dir.Join(name), create, mode);
}

Result<std::string> ReadFileAt(const Folder& dir, const std::string& name, size_t limit) {
  const std::string path = dir.Join(name);
  int fd = openat(dir.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return Error::Format("open %s: a symbolic link, not a regular file", path);
  if (fd < 0) return Error::Format("open %s: %s", path, base::ErrnoText(errno));
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::Format("open %s: %s", path, base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error::Format("open %s: not a regular file", path);
  if (!TrustedOwner(st.st_uid)) {
    return Error::Format("open %s: owned by %s, not by this user or root", path, trustedfs::OwnerName(st.st_uid));
  }
  std::string out;
  if (int err = base::ReadAll(fd, &out, limit)) return Error::Format("read %s: %s", path, base::ErrnoText(err));
  if (out.size() > limit) return Error::Format("read %s: file too large", path);
  return out;
}

bool StatAt(const Folder& dir, const std::string& name, struct stat* st) {
  return fstatat(dir.fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

Error ReplaceFileAt(const Folder& dir, const std::string& name, std::string_view data, mode_t mode) {
  const std::string side = name + ".new";
  if (unlinkat(dir.fd(), side.c_str(), 0) != 0 && errno != ENOENT) {
    return Error::Format("remove %s: %s", dir.Join(side), base::ErrnoText(errno));
  }
  int fd = openat(dir.fd(), side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("open %s: %s", dir.Join(side), base::ErrnoText(errno));
  // Exactly `mode`, whatever the umask, and on disk before it takes the
  // name: a crash never leaves a short file there.
  int err = fchmod(fd, mode) != 0 ? errno : base::WriteAll(fd, data);
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && renameat(dir.fd(), side.c_str(), dir.fd(), name.c_str()) != 0) {
    err = errno;
    unlinkat(dir.fd(), side.c_str(), 0);
    return Error::Format("rename %s %s: %s", dir.Join(side), dir.Join(name), base::ErrnoText(err));
  }
  if (err != 0) {
    unlinkat(dir.fd(), side.c_str(), 0);
    return Error::Format("write %s: %s", dir.Join(side), base::ErrnoText(err));
  }
  return Error();
}

Error RemoveTreeAt(int dir, const std::string& name, const std::string& shown) {
  // The one tree removal of the program: any depth, a few descriptors.
  return trustedfs::RemoveTreeAt(dir, name, shown);
}

namespace {

// Makes a name `prefix` + six random characters + `suffix` in `dir` by
// `make` (false with errno EEXIST: taken, try another).
Result<std::string> MakeRandomName(const Folder& dir, std::string_view prefix, std::string_view suffix,
                                   const char* what, const std::function<bool(const std::string&)>& make) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      err = errno;
      break;
    }
    std::string name(prefix);
    for (unsigned char r : random) name.push_back(kChars[r % (sizeof kChars - 1)]);
    name.append(suffix);
    if (make(name)) return name;
    err = errno;
  }
  return Error::Format("create temporary %s in %s: %s", what, dir.path(), base::ErrnoText(err));
}

}  // namespace

Result<std::string> MakeTempFolderAt(const Folder& dir, std::string_view prefix) {
  return MakeRandomName(dir, prefix, "", "directory",
                        [&](const std::string& name) { return mkdirat(dir.fd(), name.c_str(), 0700) == 0; });
}

Result<int> MakeUnnamedFileAt(const Folder& dir, std::string_view prefix, std::string_view suffix) {
  int fd = openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a name of its own, removed at once.
  auto name = MakeRandomName(dir, prefix, suffix, "file", [&](const std::string& n) {
    fd = openat(dir.fd(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  if (!name.ok()) return name.error();
  unlinkat(dir.fd(), name->c_str(), 0);
  return fd;
}

}  // namespace kelvrin::selfupdate
