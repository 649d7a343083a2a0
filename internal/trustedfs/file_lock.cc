#include "internal/trustedfs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/context.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/side_names.h"
#include "internal/trustedfs/write_target.h"

namespace kelvrin::trustedfs {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// What a user met by another user's lock file or link can do.
constexpr const char* kOthersLockRemedy = "remove it or use a configuration file of your own";

// Another user's file or link at the lock file's name `name` in `folder`
// (shown as `shown`), as `st` found it: never followed, never waited on
// (its owner could hold it for ever, and this user may not remove it).
// Whatever the open met it with (a link: "too many levels of symbolic
// links", or, in a sticky folder all users can write, "permission
// denied"), it is told by its owner, with what to do. No error when it is
// this user's (or a link of root's).
Error othersLockName(const std::string& shown, int folder, const std::string& name, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    Error planted = SwappedLinkError(shown, folder, name);
    if (!planted) return Error();
    return Error::WithCause(planted.message() + "; " + kOthersLockRemedy, ErrPlantedFile());
  }
  if (st.st_uid == geteuid()) return Error();
  return Error::Format("lock %s: the lock file belongs to another user (%s); %s", shown, OwnerText(st.st_uid),
                       kOthersLockRemedy);
}

}  // namespace

namespace detail {

int WaitForFlock(int fd, FileLock::Share share, const LockWait& wait, FlockWaited& waited, Error* ended) {
  for (;;) {
    const int err = FileLock::Try(fd, share);
    if (err != EWOULDBLOCK) return err;
    // Another holds it: wait, say why once it lasts, and end the wait when
    // the context ends.
    if (!waited.told && wait.on_long_wait && std::chrono::steady_clock::now() - waited.since >= wait.notice_after) {
      waited.told = true;
      wait.on_long_wait();
    }
    const cliutil::Context& ctx = wait.ctx != nullptr ? *wait.ctx : cliutil::Context::Background();
    if (Error e = ctx.SleepFor(waited.pause)) {
      *ended = e;
      return ECANCELED;
    }
    waited.pause = std::min(waited.pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace detail

namespace {

int flockOf(FileLock::Share share) { return share == FileLock::Share::kShared ? LOCK_SH : LOCK_EX; }

}  // namespace

int FileLock::Hold(int fd, Share share) {
  while (flock(fd, flockOf(share)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int FileLock::Try(int fd, Share share) {
  while (flock(fd, flockOf(share) | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

FileLock::FileLock(base::OwnedFd fd, Folder folder, std::string name, std::string path)
    : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileLock::Release() {
  if (fd_.get() < 0) return;
  // Removed while still held, and only when the name still holds this
  // lock's file: whoever waits on it then finds it gone and takes a new
  // one, and a file someone put at the name meanwhile stays.
  (void)folder_.RemoveIfSame(name_, fd_.get());
  fd_ = base::OwnedFd(-1);
  path_.clear();
}

Result<FileLock> LockFile(const std::string& path, const LockWait& wait) {
  using base::ErrnoText;
  detail::FlockWaited waited;
  for (;;) {
    // Walked (its missing folders made from the folder before, where asked)
    // and made in the folder the walk checked: never through a link or a
    // folder that another user can change.
    detail::WriteTarget t = detail::TargetOf(path, true, wait.make_folder);
    if (t.refused && (t.refused.Is(ErrPlantedFile()) || detail::FdOf(t.folder) >= 0 || !wait.none_where_none_can_be_made)) {
      return t.refused;
    }
    // No folder, and none can be made: nobody holds it.
    if (detail::FdOf(t.folder) < 0) return FileLock();
    auto name = FitName(".", t.base, ".lock");
    if (!name.ok()) return Error::Wrap("lock " + path, name.error());
    const std::string shown = detail::Beside(t, *name);
    auto opened = t.folder.OpenLockFile(*name, false);
    if (!opened.ok()) {
      const int err = ErrnoOf(opened.error());
      // The folder went while this waited: walked (and made) again.
      if (err == ENOENT && wait.make_folder != 0) continue;
      auto st = t.folder.Stat(*name);
      const bool there = st.ok();
      const int seen = ErrnoOf(st.error());
      if (there && (err == ELOOP || err == EACCES || err == EPERM)) {
        if (Error e = othersLockName(shown, detail::FdOf(t.folder), *name, *st)) return e;
      }
      // No lock file, and none can be made: nobody holds it.
      const bool unmade = err == ENOENT || ((err == EACCES || err == EPERM || err == EROFS) && seen == ENOENT);
      if (wait.none_where_none_can_be_made && unmade) return FileLock();
      // A folder that takes no new files says so.
      if (there) return ErrnoError("open", shown, err);
      return ErrnoError("open", shown, err, MakeInFolderReason(t.folder, err));
    }
    base::OwnedFd fd = std::move(*opened);
    struct stat held {};
    // Another user's lock file could be held for ever, and this user could
    // not remove it: it is never waited on.
    if (fstat(fd.get(), &held) == 0) {
      if (Error e = othersLockName(shown, detail::FdOf(t.folder), *name, held)) return e;
    }
    Error ended;
    const int rc = detail::WaitForFlock(fd.get(), FileLock::Share::kExclusive, wait, waited, &ended);
    if (ended) return Error::Wrap("lock " + shown, ended);
    if (rc != 0) {
      if (FileLock::NoLocks(rc)) return FileLock();  // no locks here
      return Error::Format("lock %s: %s", shown, ErrnoText(rc));
    }
    auto named = t.folder.Stat(*name);
    if (fstat(fd.get(), &held) == 0 && named.ok() && sameFile(held, *named)) {
      return FileLock(std::move(fd), std::move(t.folder), std::move(*name), shown);
    }
    // Its holder removed it as it let go: take the one there now.
  }
}

Result<FileLock> MarkLocked(const std::string& path, std::string_view suffix) {
  detail::WriteTarget t = detail::TargetOf(path, false);
  if (t.refused) return t.refused;
  auto name = FitName("", t.base, suffix);
  if (!name.ok()) return Error::Wrap("lock " + path, name.error());
  const std::string shown = detail::Beside(t, *name);
  auto fd = t.folder.OpenLockFile(*name, true);
  if (!fd.ok()) {
    const int err = ErrnoOf(fd.error());
    if (err == EEXIST) return ErrnoError("create", shown, err, base::ErrnoText(err), ErrLockMarked());
    return ErrnoError("create", shown, err, MakeInFolderReason(t.folder, err));
  }
  return FileLock(std::move(*fd), std::move(t.folder), std::move(*name), shown);
}

}  // namespace kelvrin::trustedfs
