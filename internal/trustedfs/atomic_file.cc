#include "internal/trustedfs/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/in_place_write.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::trustedfs {

using base::ErrnoText;
using detail::Beside;
using detail::WriteTarget;

Result<std::string> ReadStdin(size_t limit) {
  std::string data;
  // ReadAll stops one byte past its bound: a bound of limit - 1 reads at
  // most `limit` bytes.
  size_t bound = limit == 0 ? std::numeric_limits<size_t>::max() : limit - 1;
  if (int err = base::ReadAll(STDIN_FILENO, &data, bound)) {
    return Error("read /dev/stdin: " + ErrnoText(err));
  }
  return data;
}

namespace {

// The step of Fill that failed ("chmod", "write", "sync", "close") and its
// errno; empty on success.
struct FileStepFailure {
  const char* step = nullptr;
  int err = 0;
  explicit operator bool() const { return step != nullptr; }
};

// Gives the newly created file `fd` exactly `mode`, writes all of `data`
// and syncs it to disk. The descriptor stays open.
FileStepFailure Fill(int fd, std::string_view data, mode_t mode) {
  if (fchmod(fd, mode) != 0) return FileStepFailure{"chmod", errno};
  if (int err = base::WriteAll(fd, data)) return FileStepFailure{"write", err};
  if (fsync(fd) != 0) return FileStepFailure{"sync", errno};
  return {};
}

// The sweep: what killed writes left beside a file.

// Whether the temporary file `name` in `folder` may go: a regular file of
// this user that no running save can still be writing.
bool abandonedTemp(const Folder& folder, const std::string& name, uid_t me,
                   std::chrono::system_clock::time_point now, std::chrono::seconds min_age) {
  int fd = openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me;
  if (ok) {
    auto age = now - ModifiedAt(st);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // No save holds it. Only a file made where files cannot be made
      // without a name may be that young and still about to be locked.
      ok = age >= min_age;
    } else if (errno == EWOULDBLOCK) {
      ok = false;  // a save is writing it
    } else {
      ok = age >= kStaleTempAge;  // no locks here: only its age tells
    }
  }
  // Still the file that was looked at.
  ok = ok && UnlinkIfSame(folder, name, fd);
  close(fd);
  return ok;
}

// Whether `name` is a temporary file of the target (or, for kFolder, of
// any file of its folder): the prefix, then six letters or digits (the
// target's temporary files are named: see NameTemps).
bool tempName(std::string_view name, const WriteTarget& t, SweepScope scope) {
  constexpr std::string_view kMark = ".tmp-";
  size_t stem;
  if (scope == SweepScope::kFolder) {
    if (name.size() < 2 + kMark.size() + 6 || name[0] != '.') return false;
    stem = name.size() - 6;
    if (name.substr(stem - kMark.size(), kMark.size()) != kMark) return false;
  } else {
    const std::string& prefix = t.prefix;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    stem = prefix.size();
  }
  for (char c : name.substr(stem)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void sweep(const WriteTarget& t, std::chrono::seconds min_age, SweepScope scope) {
  // The copy a finished write in place left beside its file goes too.
  detail::RemoveObsoleteCopy(t);
  FolderNames names = t.folder.Names();
  const uid_t me = geteuid();
  const auto now = std::chrono::system_clock::now();
  FolderName e;
  while (names.Next(&e)) {
    struct stat st {};
    // Never follows a link; only this user's regular files go.
    if (!tempName(e.name, t, scope) || fstatat(t.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) abandonedTemp(t.folder, e.name, me, now, min_age);
  }
}

// The temporary file of a write.

// A name for a temporary file: the prefix and six random letters or digits.
std::string randomTempName(const WriteTarget& t) { return t.prefix + RandomLetters(); }

// Takes the lock that tells the sweep a temporary file is in use. A file
// system without locks leaves the sweep to go by age alone.
void lockTemp(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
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
Error linkedTemp(const WriteTarget& t, std::string_view data, mode_t mode, TempFile* out, bool* unsupported) {
  *unsupported = false;
  int fd = openat(t.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      *unsupported = true;
      return Error();
    }
    return Error::Format("creating temporary file in %s: %s", t.dir, MakeInFolderReason(t.fd(), t.dir, errno));
  }
  lockTemp(fd);
  if (FileStepFailure f = Fill(fd, data, mode)) {
    close(fd);
    return Error::Format("%s temporary file for %s: %s", f.step, t.path, ErrnoText(f.err));
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = randomTempName(t);
    // AT_EMPTY_PATH needs a capability on older kernels; the /proc link
    // does not.
    int rc = linkat(fd, "", t.fd(), name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) rc = linkat(AT_FDCWD, proc.c_str(), t.fd(), name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0) {
      *out = TempFile{fd, name};
      return Error();
    }
    if (errno == EEXIST) continue;
    int err = errno;
    close(fd);
    if (err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == EXDEV) {
      *unsupported = true;  // no /proc, or links refused here
      return Error();
    }
    return Error::Format("link temporary file as %s: %s", Beside(t, name), ErrnoText(err));
  }
  close(fd);
  return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(EEXIST));
}

// Where files cannot be made without a name: created exclusively under a
// temporary name, then locked. A sweep leaves such a file alone for
// kFreshTempAge, the moment between the two.
Error namedTemp(const WriteTarget& t, std::string_view data, mode_t mode, TempFile* out) {
  int fd = -1;
  std::string name;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name = randomTempName(t);
    fd = openat(t.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return Error::Format("creating temporary file in %s: %s", t.dir, MakeInFolderReason(t.fd(), t.dir, errno));
  }
  lockTemp(fd);
  if (FileStepFailure f = Fill(fd, data, mode)) {
    UnlinkIfSame(t.folder, name, fd);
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
  return t.exists && fstatat(t.fd(), t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink > 1 && !t.folder.Shared();
}

// Puts the temporary file `tmp` in place of the file of `t`: a file not
// there yet is never replaced (a file made meanwhile makes it EEXIST, and
// `t` then knows it exists); the errno, or 0.
int moveIntoPlace(WriteTarget& t, const std::string& tmp) {
  if (t.exists) return renameat(t.fd(), tmp.c_str(), t.fd(), t.base.c_str()) == 0 ? 0 : errno;
  if (renameat2(t.fd(), tmp.c_str(), t.fd(), t.base.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS) {
    // No such rename here: a second name, which a file there refuses too.
    if (linkat(t.fd(), tmp.c_str(), t.fd(), t.base.c_str(), 0) == 0) {
      unlinkat(t.fd(), tmp.c_str(), 0);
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
  sweep(t, kFreshTempAge, options.scope);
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
  Error made = linkedTemp(t, data, mode, &tmp, &unsupported);
  if (!made && unsupported) made = namedTemp(t, data, mode, &tmp);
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
      if (fstatat(t.fd(), t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        UnlinkIfSame(t.folder, tmp.name, tmp.fd);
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
      if (step("sync folder") == 0) SyncFolder(t.fd());
      return Error();
    }
    // EBUSY: the file is a mount point of its own (a single bind-mounted
    // file), which only writing in place changes.
    if (!in_place && !(follow && err == EBUSY)) {
      UnlinkIfSame(t.folder, tmp.name, tmp.fd);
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

Error ReplaceFileIn(const Folder& dir, const std::string& name, std::string_view data, mode_t mode) {
  auto t = detail::TargetIn(dir, name);
  if (!t.ok()) return t.error();
  return writeTarget(*t, t->path, data, mode, false, AtomicWriteOptions{});
}

Error RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age, SweepScope scope) {
  WriteTarget t = detail::TargetOf(path, true);
  // Nowhere to sweep, or a way that another user can change: not walked.
  if (t.fd() < 0) return t.refused.Is(ErrPlantedFile()) ? t.refused : Error();
  if (Error e = detail::NameTemps(t)) return e;
  sweep(t, min_age, scope);
  return Error();
}

}  // namespace kelvrin::trustedfs
