#include "internal/trustedfs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/file_time.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/in_place_write.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/side_names.h"
#include "internal/trustedfs/write_target.h"

namespace kelvrin::trustedfs {

using base::ErrnoText;
using detail::Beside;
using detail::WriteTarget;

namespace {

// The step of Fill that failed ("chmod", "write", "sync", "close") and its
// errno; empty on success.
struct FileStepFailure {
  const char* step = nullptr;
  int err = 0;
  explicit operator bool() const { return step != nullptr; }
};

// Gives the newly created file `fd` exactly `mode`, writes all of `data`,
// dates it where asked and syncs it to disk where asked. The descriptor
// stays open.
FileStepFailure Fill(int fd, std::string_view data, mode_t mode, const AtomicWriteOptions& options) {
  if (fchmod(fd, mode) != 0) return FileStepFailure{"chmod", errno};
  if (int err = base::WriteAll(fd, data)) return FileStepFailure{"write", err};
  if (options.modified) {
    const struct timespec times[2] = {TimeSpecOf(*options.modified), TimeSpecOf(*options.modified)};
    if (futimens(fd, times) != 0) return FileStepFailure{"date", errno};
  }
  if (options.sync && fsync(fd) != 0) return FileStepFailure{"sync", errno};
  return {};
}

}  // namespace

namespace {

// The sweep of a write: the temporary files of the file of `t` (or, for
// kFolder, of any file of its folder), and the copy a finished write in
// place left beside it.
Swept sweepTarget(const WriteTarget& t, std::chrono::system_clock::time_point changed_by, SweepScope scope,
                  const SweepSpan& span) {
  detail::RemoveObsoleteCopy(t);
  Leftovers what;
  if (scope == SweepScope::kFolder) {
    what.named = [](std::string_view name) { return !TempNameOf(name).empty(); };
  } else {
    what.named = [&t](std::string_view name) { return IsTempName(name, t.prefix); };
  }
  what.changed_by = changed_by;
  what.span = span;
  return SweepLeftovers(t.folder, what);
}

// The temporary file of a write.

// Takes the lock that tells the sweep a temporary file is in use, before
// the file has a name. A file system without locks leaves the sweep to go
// by age alone. True once the lock is held or none can be.
bool lockTemp(int fd) {
  const int err = FileLock::Hold(fd);
  return err == 0 || FileLock::NoLocks(err);
}

// A temporary file with the new content, open and locked, holding a name
// of the target's temporary files (in its folder).
struct TempFile {
  int fd = -1;
  std::string name;
};

// Makes the temporary file without a name (O_TMPFILE), locks and fills it,
// then links it under a temporary name: it is never seen by name unlocked,
// so no sweep can take it, however long this process is stopped. Falls
// back to `*unsupported` when the file system or the system cannot.
Error linkedTemp(const WriteTarget& t, std::string_view data, mode_t mode, const AtomicWriteOptions& options,
                 TempFile* out, bool* unsupported) {
  *unsupported = false;
  int fd = openat(detail::FdOf(t.folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      *unsupported = true;
      return Error();
    }
    const int err = errno;
    return ErrnoError("creating temporary file in", t.dir, err, MakeInFolderReason(t.folder, err));
  }
  [[maybe_unused]] const bool locked = lockTemp(fd);
  if (FileStepFailure f = Fill(fd, data, mode, options)) {
    close(fd);
    return Error::Format("%s temporary file for %s: %s", f.step, t.path, ErrnoText(f.err));
  }
  // A sweep spares a named temporary file only while it is locked: the lock
  // comes before the name.
  assert(locked);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string tried;
  int err = 0;
  std::string name = MakeRandomName(t.prefix, "", [&](const std::string& n) {
    tried = n;
    // AT_EMPTY_PATH needs a capability on older kernels; the /proc link
    // does not.
    int rc = linkat(fd, "", detail::FdOf(t.folder), n.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) rc = linkat(AT_FDCWD, proc.c_str(), detail::FdOf(t.folder), n.c_str(), AT_SYMLINK_FOLLOW);
    return rc == 0 ? 0 : errno;
  }, &err);
  if (!name.empty()) {
    *out = TempFile{fd, std::move(name)};
    return Error();
  }
  close(fd);
  if (err == EEXIST) return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(EEXIST));
  if (err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == EXDEV) {
    *unsupported = true;  // no /proc, or links refused here
    return Error();
  }
  return Error::Format("link temporary file as %s: %s", Beside(t, tried), ErrnoText(err));
}

// Where files cannot be made without a name: created exclusively under a
// temporary name, then locked. A sweep leaves such a file alone for
// kFreshTempAge, the moment between the two.
Error namedTemp(const WriteTarget& t, std::string_view data, mode_t mode, const AtomicWriteOptions& options,
                TempFile* out) {
  int fd = -1;
  int err = 0;
  std::string name = MakeRandomName(t.prefix, "", [&](const std::string& n) {
    fd = openat(detail::FdOf(t.folder), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 ? 0 : errno;
  }, &err);
  if (name.empty()) {
    return ErrnoError("creating temporary file in", t.dir, err, MakeInFolderReason(t.folder, err));
  }
  (void)lockTemp(fd);
  if (FileStepFailure f = Fill(fd, data, mode, options)) {
    (void)t.folder.RemoveIfSame(name, fd);
    close(fd);
    return Error::Format("%s %s: %s", f.step, Beside(t, name), ErrnoText(f.err));
  }
  *out = TempFile{fd, name};
  return Error();
}

// The write.

// Whether a rename over the file of `t` would lose what writing it in place
// keeps: the file's other hard links. In a folder that other users can
// write (sticky), a second name may be one they made for a file they chose
// (a file of root's, say): such a file is replaced whole, never written in
// place.
bool keptOnlyInPlace(const WriteTarget& t) {
  struct stat st {};
  return t.exists && fstatat(detail::FdOf(t.folder), t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink > 1 && !t.folder.Shared();
}

// Puts the temporary file `tmp` in place of the file of `t`: a file not
// there yet is never replaced (a file made meanwhile makes it EEXIST, and
// `t` then knows it exists); the errno, or 0.
int moveIntoPlace(WriteTarget& t, const std::string& tmp) {
  if (t.exists) return renameat(detail::FdOf(t.folder), tmp.c_str(), detail::FdOf(t.folder), t.base.c_str()) == 0 ? 0 : errno;
  if (renameat2(detail::FdOf(t.folder), tmp.c_str(), detail::FdOf(t.folder), t.base.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS) {
    // No such rename here: a second name, which a file there refuses too.
    if (linkat(detail::FdOf(t.folder), tmp.c_str(), detail::FdOf(t.folder), t.base.c_str(), 0) == 0) {
      unlinkat(detail::FdOf(t.folder), tmp.c_str(), 0);
      return 0;
    }
  }
  if (errno == EEXIST) t.exists = true;
  return errno;
}

// Writes the file of `t` (`path` as the caller named it): every step acts
// in the folder of `t`, which a walk checked, never by a name again.
Error writeTarget(WriteTarget& t, const std::string& path, std::string_view data, mode_t mode, bool follow,
                  const AtomicWriteOptions& options) {
  auto step = [&](const char* name) { return options.in_place_step ? options.in_place_step(name) : 0; };
  t.prefix = options.temp_prefix;
  // The names beside the file first: where they must be cut and libcrypto
  // cannot be loaded, nothing is touched (and once one is made, the others,
  // cut alike, are made too).
  if (Error e = detail::NameTemps(t)) return Error::Wrap("write " + t.path, e);
  // What killed writes left beside it goes first.
  const auto changed_by = options.sweep_changed_by.value_or(std::chrono::system_clock::now() - kFreshTempAge);
  const Swept swept = sweepTarget(t, changed_by, options.scope, options.sweep_span);
  if (options.swept != nullptr) *options.swept = swept;
  // A file that a write in place left incomplete is put back by hand from
  // the copy beside it, the only whole one: no write goes over either.
  if (follow) {
    const ReadWait wait{.wait = options.wait_for_running_write};
    if (Error e = detail::InterruptedWrite(t, wait)) return Error("write " + t.path + ": " + e.message());
  }
  TempFile tmp;
  bool unsupported = false;
  int err = step("create");
  if (err != 0) return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(err));
  Error made = linkedTemp(t, data, mode, options, &tmp, &unsupported);
  if (!made && unsupported) made = namedTemp(t, data, mode, options, &tmp);
  if (made) return made;
  // A file not there yet, even where a link points, is made whole by the
  // rename (never empty, never in place); another hard link of the file
  // sees the new content only when it is written in place.
  bool in_place = follow && keptOnlyInPlace(t);
  if (options.before_rename) options.before_rename();
  if (!in_place) {
    // The lock is held until the file has its real name.
    err = step("rename");
    if (err == 0) err = moveIntoPlace(t, tmp.name);
    // Made by another meanwhile: replaced, or written in place where that
    // keeps its other names.
    // What is not a regular file (a FIFO, a device) is neither.
    if (err == EEXIST) {
      struct stat st {};
      if (fstatat(detail::FdOf(t.folder), t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        (void)t.folder.RemoveIfSame(tmp.name, tmp.fd);
        close(tmp.fd);
        return Error::Format("open %s: not a regular file", t.path);
      }
      in_place = follow && keptOnlyInPlace(t);
      if (!in_place) err = moveIntoPlace(t, tmp.name);
    }
    if (err == 0) {
      // The content is on disk already (Fill synced it), so a failing close
      // cannot lose it.
      close(tmp.fd);
      if (options.sync && step("sync folder") == 0) (void)t.folder.Sync();
      return Error();
    }
    // EBUSY: the file is a mount point of its own (a single bind-mounted
    // file), which only writing in place changes.
    if (!in_place && !(follow && err == EBUSY)) {
      (void)t.folder.RemoveIfSame(tmp.name, tmp.fd);
      close(tmp.fd);
      // ENOENT: the temporary file is gone (the folder too, maybe).
      return detail::RenameError(Beside(t, tmp.name), path, err);
    }
  }
  return detail::WriteInPlace(t, data, mode, tmp.fd, tmp.name, options.in_place_step);
}

Error writeThroughTemp(const std::string& path, std::string_view data, mode_t mode, bool follow,
                       const AtomicWriteOptions& options) {
  // Walked once: every step acts in the folder this walk checked (and made,
  // where it was missing and the caller asked for it).
  WriteTarget t = detail::TargetOf(path, follow, options.make_folders);
  if (t.refused) return t.refused;
  return writeTarget(t, path, data, mode, follow, options);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, SweepScope scope) {
  return writeThroughTemp(path, data, mode, true, AtomicWriteOptions{.scope = scope});
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const AtomicWriteOptions& options) {
  return writeThroughTemp(path, data, mode, true, options);
}

Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                        const AtomicWriteOptions& options) {
  return writeThroughTemp(path, data, mode, false, options);
}

Error ReplaceFileIn(const Folder& dir, const std::string& name, std::string_view data, mode_t mode,
                    const AtomicWriteOptions& options) {
  auto t = detail::TargetIn(dir, name);
  if (!t.ok()) return t.error();
  return writeTarget(*t, t->path, data, mode, false, options);
}

Error RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age, SweepScope scope) {
  WriteTarget t = detail::TargetOf(path, true);
  // Nowhere to sweep, or a way that another user can change: not walked.
  if (detail::FdOf(t.folder) < 0) return t.refused.Is(ErrPlantedFile()) ? t.refused : Error();
  if (Error e = detail::NameTemps(t)) return e;
  sweepTarget(t, std::chrono::system_clock::now() - min_age, scope, SweepSpan{});
  return Error();
}

}  // namespace kelvrin::trustedfs
