#include "internal/cliutil/in_place_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/trusted_file.h"

namespace kelvrin::cliutil {

namespace {

using base::ErrnoText;

// The path quoted for a POSIX shell where it holds anything but letters,
// digits and "/._-+,:@%=" (a copied command then names exactly it).
std::string shellWord(const std::string& path) {
  constexpr std::string_view kPlain = "/._-+,:@%=";
  bool plain = !path.empty() && path[0] != '-';
  for (unsigned char c : path) {
    plain = plain && (std::isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string_view::npos);
  }
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a file left incomplete by a write in place is told by: where the
// whole new content is and how to put it back (in place, as cp writes it).
std::string keptText(const std::string& file, const std::string& kept) {
  return "its whole new content is in " + kept + ": put it back with: cp " + shellWord(kept) + " " +
         shellWord(file) + " && rm " + shellWord(kept);
}

// The mark of a file that a write in place has begun: its first byte is
// NUL, which no file these writes make begins with (TOML, JSON).
constexpr char kIncompleteMark = '\0';

bool startsMarked(std::string_view data) { return !data.empty() && data[0] == kIncompleteMark; }

// Whether the regular file `path` begins with the mark (a link at `path`
// is not followed).
bool marked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char first = 1;
  bool is = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &first, 1, 0) == 1 && first == kIncompleteMark;
  close(fd);
  return is;
}

// Where a write in place keeps the whole new content of `t`.
std::string newContentPath(const detail::WriteTarget& t) { return detail::Beside(t, FitName("", t.base, ".new")); }

}  // namespace

std::string NewContentPath(const std::string& path) { return newContentPath(detail::TargetOf(path, true)); }

Error CheckInterruptedWrite(const std::string& path) {
  const detail::WriteTarget t = detail::TargetOf(path, true);
  if (t.refused) return Error();
  return detail::InterruptedWrite(t);
}

Result<std::string> ReadWrittenFile(const std::string& path, std::string_view context,
                                    const std::function<Result<std::string>()>& read) {
  Result<std::string> got = read();
  if (!got.ok() || !startsMarked(*got)) return got;
  // Left incomplete: the error names the whole new content kept beside it.
  // Else a write was running, and is over now.
  if (Error e = CheckInterruptedWrite(path)) return context.empty() ? e : Error::Wrap(context, e);
  return read();
}

namespace detail {

// A write still running holds the lock of the copy until it is done: it is
// waited for, and its file is looked at again.
Error InterruptedWrite(const WriteTarget& t) {
  if (!marked(t.path)) return Error();
  const std::string kept = newContentPath(t);
  int fd = open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error();
  base::OwnedFd own(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return Error();
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  if (!marked(t.path)) return Error();
  return Error::Format("%s is incomplete (a write of it was interrupted); %s", t.path, keptText(t.path, kept));
}

// The file holds the old or the new content at every step, or it is marked
// incomplete with the copy beside it.
Error WriteInPlace(const WriteTarget& t, std::string_view data, mode_t mode, int tmp_fd,
                   const std::string& tmp_name, const std::function<int(std::string_view step)>& step_hook) {
  auto step = [&](const char* name) { return step_hook ? step_hook(name) : 0; };
  // Until the file is marked, a failure leaves it as it was and takes the
  // copy away.
  std::string copy = tmp_name;
  auto untouched = [&](const char* what, const std::string& at, int err) {
    unlink(copy.c_str());
    close(tmp_fd);
    return Error::Format("%s %s: %s", what, at, ErrnoText(err));
  };
  int err = step("open");
  // Without waiting: a FIFO planted meanwhile is refused, never waited on.
  int fd = err != 0 ? -1
                    : open(t.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  auto notRegular = [&] {
    unlink(copy.c_str());
    close(tmp_fd);
    return Error::Format("open %s: not a regular file", t.path);
  };
  if (fd < 0 && err == 0 && errno == ENXIO) return notRegular();  // a FIFO with no reader
  if (fd < 0) return untouched("open", t.path, err != 0 ? err : errno);
  base::OwnedFd own(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return untouched("open", t.path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular();
  // Another user could read what goes into their file (through their own
  // link to it, say): never written.
  if (st.st_uid != geteuid()) {
    unlink(copy.c_str());
    close(tmp_fd);
    return Error::Format("write %s: the file belongs to another user (%s); use a file of your own", t.path,
                         OwnerText(st.st_uid));
  }
  // The mode first: a secret never sits in a file that others can read.
  if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return untouched("chmod", t.path, errno);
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
  const std::string kept = newContentPath(t);
  err = step("keep");
  if (err == 0 && rename(tmp_name.c_str(), kept.c_str()) != 0) err = errno;
  if (err != 0) return untouched("rename", tmp_name, err);
  copy = kept;
  int dfd = open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) err = errno;
  if (dfd >= 0) close(dfd);
  if (err != 0 && err != EINVAL) return untouched("sync", t.dir, err);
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
  if (step("remove") == 0 && unlink(kept.c_str()) == 0) {
    dfd = open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  close(tmp_fd);
  // The content is on disk (synced above): a failing close cannot lose it.
  close(own.Release());
  return Error();
}

}  // namespace detail

}  // namespace kelvrin::cliutil
