#include "internal/cliutil/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/atomic_file.h"
#include "internal/cliutil/context.h"
#include "internal/cliutil/side_names.h"
#include "internal/cliutil/trusted_file.h"

namespace kelvrin::cliutil {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

}  // namespace

std::string LockFilePath(const std::string& path) {
  const detail::WriteTarget t = detail::TargetOf(path, true);
  return detail::Beside(t, FitName(".", t.base, ".lock"));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), lock_path_(std::move(other.lock_path_)) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    lock_path_ = std::move(other.lock_path_);
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held, and only when the name is still this lock's
  // file: whoever waits on it then finds it gone and takes a new one.
  struct stat mine {}, named {};
  if (fstat(fd_, &mine) == 0 && lstat(lock_path_.c_str(), &named) == 0 && sameFile(mine, named)) {
    unlink(lock_path_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

Result<FileLock> LockFile(const std::string& path, const LockWait& wait) {
  using base::ErrnoText;
  FileLock lock;
  lock.lock_path_ = LockFilePath(path);
  const char* name = lock.lock_path_.c_str();
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  std::chrono::milliseconds pause{5};
  for (;;) {
    int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && wait.make_folder != 0) {
      // The folder is not there (yet, or any more: removed while this
      // waited): made again, then the lock file in it.
      if (Error e = MkdirAll(FolderOf(lock.lock_path_), wait.make_folder)) {
        if (wait.none_where_none_can_be_made) return FileLock();
        return e;
      }
      fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      const int err = errno;
      // No lock file, and none can be made: nobody holds it.
      struct stat st {};
      const bool unmade = err == ENOENT || ((err == EACCES || err == EPERM || err == EROFS) &&
                                            lstat(name, &st) != 0 && errno == ENOENT);
      if (wait.none_where_none_can_be_made && unmade) return FileLock();
      return Error::Format("open %s: %s", lock.lock_path_, ErrnoText(err));
    }
    base::OwnedFd own(fd);
    struct stat held {}, named {};
    // Another user's lock file could be held for ever, and this user could
    // not remove it: it is never waited on.
    if (fstat(fd, &held) == 0 && held.st_uid != geteuid()) {
      return Error::Format("lock %s: the lock file belongs to another user (%s); remove it or use a "
                           "configuration file of your own",
                           lock.lock_path_, OwnerText(held.st_uid));
    }
    int rc;
    for (;;) {
      rc = flock(fd, LOCK_EX | LOCK_NB);
      if (rc == 0 || errno == EINTR) {
        if (rc == 0) break;
        continue;
      }
      if (errno != EWOULDBLOCK) break;
      // Another holds it: wait, say why once it lasts, and end the wait
      // when the context ends.
      if (!told && wait.on_long_wait && std::chrono::steady_clock::now() - start >= wait.notice_after) {
        told = true;
        wait.on_long_wait();
      }
      const Context& ctx = wait.ctx != nullptr ? *wait.ctx : Context::Background();
      if (Error e = ctx.SleepFor(pause)) return Error::Wrap("lock " + lock.lock_path_, e);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    if (rc != 0) {
      int err = errno;
      if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return FileLock();  // no locks here
      return Error::Format("lock %s: %s", lock.lock_path_, ErrnoText(err));
    }
    if (fstat(fd, &held) == 0 && lstat(name, &named) == 0 && sameFile(held, named)) {
      lock.fd_ = own.Release();
      return lock;
    }
    // Its holder removed it as it let go: take the one there now.
  }
}

}  // namespace kelvrin::cliutil
