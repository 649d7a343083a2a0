#include "internal/trustedfs/in_place_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::trustedfs {

namespace {

using base::ErrnoText;

// What a file left incomplete by a write in place is told by: where the
// whole new content is and how to put it back (in place, as cp writes it).
std::string keptText(const std::string& file, const std::string& kept) {
  return "its whole new content is in " + kept + ": put it back with: cp " + ShellWord(kept) + " " +
         ShellWord(file) + " && rm " + ShellWord(kept);
}

// The mark of a file that a write in place has begun: its first byte is
// NUL, which no file these writes make begins with (TOML, JSON).
constexpr char kIncompleteMark = '\0';

bool startsMarked(std::string_view data) { return !data.empty() && data[0] == kIncompleteMark; }

// What the file of `t` holds at its start, as far as a write in place
// tells (a link there is not followed).
enum class Start { kNone, kMarked, kEmpty, kOther };
Start startOf(const detail::WriteTarget& t) {
  int fd = openat(detail::FdOf(t.folder), t.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Start::kNone;
  struct stat st {};
  char first = 1;
  Start is = Start::kNone;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t n = pread(fd, &first, 1, 0);
    is = n == 0 ? Start::kEmpty : n == 1 && first == kIncompleteMark ? Start::kMarked : Start::kOther;
  }
  close(fd);
  return is;
}

// The name of the copy a write in place of `t` keeps the whole new content
// in, in the target's folder.
Result<std::string> newContentName(const detail::WriteTarget& t) { return FitName("", t.base, ".new"); }

}  // namespace

Result<std::string> NewContentPath(const std::string& path) {
  const detail::WriteTarget t = detail::TargetOf(path, true);
  auto name = newContentName(t);
  if (!name.ok()) return name.error();
  return detail::Beside(t, *name);
}

Error CheckInterruptedWrite(const std::string& path, const ReadWait& wait) {
  const detail::WriteTarget t = detail::TargetOf(path, true);
  if (detail::FdOf(t.folder) < 0) return Error();
  return detail::InterruptedWrite(t, wait);
}

Result<std::string> ReadWrittenFile(const std::string& path, std::string_view context,
                                    const std::function<Result<std::string>()>& read, const ReadWait& wait) {
  Result<std::string> got = read();
  // An empty file is looked at too: beside a whole copy of new content, it
  // is one a write left before its content was in.
  if (!got.ok() || !(got->empty() || startsMarked(*got))) return got;
  // Left incomplete: the error names the whole new content kept beside it.
  // Else a write was running, and is over now.
  if (Error e = CheckInterruptedWrite(path, wait)) return context.empty() ? e : Error::Wrap(context, e);
  return read();
}

namespace detail {

Error RenameError(const std::string& from, const std::string& to, int err) {
  if (err == ENOENT) return Error::Format("rename %s: %s", from, ErrnoText(err));
  if (err == EISDIR) return Error::Format("rename %s: a folder, not a regular file; move it out of the way", to);
  return Error::Format("rename %s: %s", to, ErrnoText(err));
}

// A write still running holds the lock of the copy until it is done: it is
// waited for (as `wait` says), and its file is looked at again. A marked
// file is incomplete whatever is beside it; an empty one only beside a
// whole copy (a file may be empty on purpose).
Error InterruptedWrite(const WriteTarget& t, const ReadWait& wait) {
  const Start start = startOf(t);
  if (start != Start::kMarked && start != Start::kEmpty) return Error();
  auto named = newContentName(t);
  if (!named.ok()) return Error::Wrap(t.path, named.error());
  const std::string kept = Beside(t, *named);
  const std::string incomplete = t.path + " is incomplete (a write of it was interrupted)";
  int fd = openat(detail::FdOf(t.folder), named->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  const bool whole = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (!whole) {
    const int err = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    if (start == Start::kEmpty) return Error();
    // Marked, and no whole copy of this user's beside it: nothing to put
    // back from, but never read as if whole.
    std::string why = err == ENOENT ? "is missing"
                      : err != 0    ? std::string("cannot be opened: ") + ErrnoText(err)
                      : !S_ISREG(st.st_mode) ? "is not a regular file"
                                             : "belongs to another user (" + OwnerText(st.st_uid) + ")";
    return Error(incomplete + " and its copy " + kept + " " + why +
                 "; restore it from a copy of your own, or remove it and set it up again");
  }
  base::OwnedFd own(fd);
  if (!wait.wait) {
    if (FileLock::Try(fd, FileLock::Share::kShared) == EWOULDBLOCK) {
      return Error::Format("%s is being written", t.path);
    }
  } else {
    // Told at once when it must wait: the writer may be stopped (Ctrl-Z).
    LockWait how;
    how.ctx = wait.ctx;
    how.notice_after = std::chrono::milliseconds(0);
    how.on_long_wait = wait.on_wait;
    FlockWaited waited;
    Error ended;
    WaitForFlock(fd, FileLock::Share::kShared, how, waited, &ended);
    if (ended) return Error::Wrap("waiting for the write of " + t.path, ended);
  }
  const Start now = startOf(t);
  if (now == Start::kMarked || (now == Start::kEmpty && st.st_size > 0)) {
    return Error(incomplete + "; " + keptText(t.path, kept));
  }
  return Error();
}

void RemoveObsoleteCopy(const WriteTarget& t) {
  auto named = newContentName(t);
  if (!named.ok() || detail::FdOf(t.folder) < 0) return;
  int fd = openat(detail::FdOf(t.folder), named->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  base::OwnedFd own(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  // A write in place still running holds it; and while the file is marked
  // (or empty beside it) it is the only whole copy.
  if (FileLock::Try(fd) != 0) return;
  const Start start = startOf(t);
  if (start == Start::kMarked || (start == Start::kEmpty && st.st_size > 0)) return;
  if (auto removed = t.folder.RemoveIfSame(*named, fd); removed.ok() && *removed) (void)t.folder.Sync();
}

// The file holds the old or the new content at every step, or it is marked
// incomplete with the copy beside it.
Error WriteInPlace(const WriteTarget& t, std::string_view data, mode_t mode, int tmp_fd,
                   const std::string& tmp_name, const std::function<int(std::string_view step)>& step_hook) {
  auto step = [&](const char* name) { return step_hook ? step_hook(name) : 0; };
  // Until the file is marked, a failure leaves it as it was and takes the
  // copy away: a file this write created goes, an existing one gets its
  // mode back.
  std::string copy = tmp_name;
  int fd = -1;
  bool created = false, chmodded = false;
  struct stat st {};
  const int dir = detail::FdOf(t.folder);
  auto putBack = [&] {
    (void)t.folder.RemoveIfSame(copy, tmp_fd);
    close(tmp_fd);
    if (fd < 0) return;
    if (created) {
      // Only while the name still holds the file made here: a file someone
      // made there meanwhile stays.
      (void)t.folder.RemoveIfSame(t.base, fd);
    } else if (chmodded) {
      fchmod(fd, st.st_mode & 07777);
    }
  };
  auto untouched = [&](const char* what, const std::string& at, int err) {
    putBack();
    return Error::Format("%s %s: %s", what, at, ErrnoText(err));
  };
  // Where the whole new content is kept (its name is cut, when it must be,
  // like the temporary file's already was).
  auto named = newContentName(t);
  if (!named.ok()) {
    putBack();
    return Error::Wrap("write " + t.path, named.error());
  }
  const std::string kept = Beside(t, *named);
  int err = step("open");
  // Without waiting: a FIFO planted meanwhile is refused, never waited on.
  // Made here, or opened as it is (it knows which, to take away only what
  // it made).
  constexpr int kOpen = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; err == 0 && attempt < 100; ++attempt) {
    fd = openat(dir, t.base.c_str(), kOpen | O_CREAT | O_EXCL, 0600);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
    fd = openat(dir, t.base.c_str(), kOpen);
    if (fd >= 0 || errno != ENOENT) break;  // else removed in between: made here then
  }
  if (fd < 0 && err == 0) err = errno;
  if (fd < 0 && err == ELOOP) {
    // A link put there since the walk: named by its owner where it is
    // another user's.
    if (Error e = SwappedLinkError(t.path, dir, t.base)) {
      putBack();
      return e;
    }
  }
  auto notRegular = [&] {
    putBack();
    return Error::Format("open %s: not a regular file", t.path);
  };
  if (fd < 0 && err == ENXIO) return notRegular();  // a FIFO with no reader
  if (fd < 0) return untouched("open", t.path, err);
  base::OwnedFd own(fd);
  if (fstat(fd, &st) != 0) return untouched("open", t.path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular();
  // Another user could read what goes into their file (through their own
  // link to it, say): never written.
  if (st.st_uid != geteuid()) {
    putBack();
    return Error::Format("write %s: the file belongs to another user (%s); use a file of your own", t.path,
                         OwnerText(st.st_uid));
  }
  // The mode first: a secret never sits in a file that others can read.
  if ((st.st_mode & 07777) != mode) {
    if (fchmod(fd, mode) != 0) return untouched("chmod", t.path, errno);
    chmodded = true;
  }
  // The space of the new content, before a byte of it is written: a full
  // disk fails here, with the file as it was. Where the file system cannot
  // reserve space, a full disk fails a later step, and the copy kept
  // beside the file tells.
  if (!data.empty()) {
    err = step("allocate");
    if (err == 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0) err = errno;
    if (err == EOPNOTSUPP || err == ENOSYS) err = 0;
    if (err != 0) return untouched("allocate", t.path, err);
  }
  // The whole new content, durable under its name beside the file before
  // the file is touched (the temporary file's lock goes with it: readers
  // wait for this write while it lasts).
  err = step("keep");
  if (err == 0 && renameat(dir, tmp_name.c_str(), dir, named->c_str()) != 0) err = errno;
  if (err != 0) {
    putBack();
    return RenameError(Beside(t, tmp_name), kept, err);
  }
  copy = *named;
  if (Error synced = t.folder.Sync()) return untouched("sync", t.dir, ErrnoOf(synced));
  // From the mark on, a failure leaves the file marked beside its copy.
  auto incomplete = [&](const char* what, int e) {
    close(tmp_fd);
    return Error::Format("%s %s: %s; %s is incomplete: %s", what, t.path, ErrnoText(e), t.path,
                         keptText(t.path, kept));
  };
  err = step("mark");
  if (err == 0 && pwrite(fd, &kIncompleteMark, 1, 0) != 1) err = errno;
  if (err != 0) return untouched("write", t.path, err);  // not written: nothing changed
  if (fsync(fd) != 0) return incomplete("sync", errno);
  err = step("write");
  if (err == 0 && data.size() > 1) {
    if (lseek(fd, 1, SEEK_SET) != 1) {
      err = errno;
    } else {
      err = base::WriteAll(fd, data.substr(1));
    }
  }
  if (err != 0) return incomplete("write", err);
  err = step("truncate");
  if (err == 0 && ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
  if (err != 0) return incomplete("truncate", err);
  err = step("sync");
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (err != 0) return incomplete("sync", err);
  // The first byte last, once all the rest is on disk (an empty content
  // lost the mark with the truncation).
  if (!data.empty()) {
    err = step("unmark");
    if (err == 0 && pwrite(fd, data.data(), 1, 0) != 1) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (err != 0) return incomplete("write", err);
  }
  // The file is whole: the copy goes. Should that fail, it stays as a copy
  // of the file, which the next write replaces.
  // (Only while its name holds it: the next write removes it otherwise.)
  if (step("remove") == 0) {
    if (auto removed = t.folder.RemoveIfSame(*named, tmp_fd); removed.ok() && *removed) (void)t.folder.Sync();
  }
  close(tmp_fd);
  // The content is on disk (synced above): a failing close cannot lose it.
  close(own.Release());
  return Error();
}

}  // namespace detail

}  // namespace kelvrin::trustedfs
