#include "internal/cliutil/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/cliutil/context.h"
#include "internal/cliutil/trusted_file.h"

namespace kelvrin::cliutil {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Format("mkdir %s: not a directory", dir);
  }
  size_t end = dir.find_last_not_of('/');
  if (end == std::string::npos) return Error();
  // Each folder from the top down, in one copy of the path cut short in
  // place: a path of many parts costs neither stack nor copies per part.
  std::string path = dir.substr(0, end + 1);
  for (size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
    if (cut != std::string::npos && path[cut - 1] == '/') continue;  // "a//b"
    if (cut != std::string::npos) path[cut] = '\0';
    const char* folder = path.c_str();
    bool exists = stat(folder, &st) == 0;
    if (exists && !S_ISDIR(st.st_mode)) {
      return Error::Format("mkdir %s: not a directory", std::string(folder));
    }
    if (!exists && mkdir(folder, mode) != 0 && errno != EEXIST) {
      return Error::Format("mkdir %s: %s", std::string(folder), ErrnoText(errno));
    }
    if (cut == std::string::npos) return Error();
    path[cut] = '/';
  }
}

namespace {

// Closes a descriptor on every way out unless Release()d.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The step of FillAndClose that failed ("chmod", "write", "sync", "close")
// and its errno; empty on success.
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

// The same, then closes `fd` (on failure too).
FileStepFailure FillAndClose(int fd, std::string_view data, mode_t mode) {
  if (FileStepFailure f = Fill(fd, data, mode)) {
    close(fd);
    return f;
  }
  if (close(fd) != 0) return FileStepFailure{"close", errno};
  return {};
}

}  // namespace

namespace {

// The folder and name of the file a write of `path` replaces: the path
// itself, or with `follow` the file a symbolic link at `path` points to.
struct AtomicTarget {
  std::string path, dir, base;
  std::string prefix;  // of its temporary files; empty: ".<base>.tmp-"
  bool exists = true;  // false: nothing is there yet
  Error refused;       // a link that is not followed
};

// Follows the symbolic links at `path` to the file they name, which need
// not exist; a way that another user can change, or a file there that is
// not a regular file, is refused (see WriteTargetError).
std::string followLinks(const std::string& path, bool* exists, Error* refused) {
  LinkWalk w = FollowLinks(path);
  *exists = w.exists;
  *refused = WriteTargetError(path, w);
  return w.path;
}

}  // namespace

std::string FitName(std::string_view prefix, std::string_view name, std::string_view suffix, size_t extra) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kHashText = 9;  // "~" and eight digits
  const size_t around = prefix.size() + suffix.size() + extra;
  if (around + name.size() <= kNameMax) return std::string(prefix) + std::string(name) + std::string(suffix);
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  size_t keep = around + kHashText < kNameMax ? kNameMax - around - kHashText : 0;
  // Not in the middle of a character: continuation bytes go with it.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(8, '0');
  for (int i = 7; i >= 0; --i, hash >>= 4) digits[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return std::string(prefix) + std::string(name.substr(0, keep)) + "~" + digits + std::string(suffix);
}

namespace {

AtomicTarget atomicTarget(const std::string& path, bool follow) {
  AtomicTarget t{path, ".", path, "", true, Error()};
  if (follow) t.path = followLinks(path, &t.exists, &t.refused);
  t.dir = FolderOf(t.path);
  if (size_t slash = t.path.rfind('/'); slash != std::string::npos) t.base = t.path.substr(slash + 1);
  return t;
}

// The prefix of the temporary files of a target (mkostemp then adds six
// letters and digits).
std::string tempPrefix(const AtomicTarget& t) {
  return t.prefix.empty() ? FitName(".", t.base, ".tmp-", 6) : t.prefix;
}

// A name beside the file of `t`.
std::string besideTarget(const AtomicTarget& t, const std::string& name) {
  return (t.dir == "/" ? "" : t.dir) + "/" + name;
}

// Where a write in place keeps the whole new content of `t`.
std::string newContentPath(const AtomicTarget& t) { return besideTarget(t, FitName("", t.base, ".new")); }

// A name for a temporary file: the prefix and six random letters or digits.
std::string randomTempName(const AtomicTarget& t) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Unlikely; the exclusive link below still refuses a name in use.
    auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(getpid());
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(ticks >>= 5);
  }
  std::string name = besideTarget(t, tempPrefix(t));
  for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
  return name;
}

// Takes the lock that tells the sweep a temporary file is in use. A file
// system without locks leaves the sweep to go by age alone.
void lockTemp(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// A temporary file with the new content, open and locked, holding a name
// of the target's temporary files.
struct TempFile {
  int fd = -1;
  std::string name;
};

// Makes the temporary file without a name (O_TMPFILE), locks and fills it,
// then links it under a temporary name: it is never seen by name unlocked,
// so no sweep can take it, however long this process is stopped. Falls
// back to `*unsupported` when the file system or the system cannot.
Error linkedTemp(const AtomicTarget& t, std::string_view data, mode_t mode, TempFile* out, bool* unsupported) {
  *unsupported = false;
  int fd = open(t.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      *unsupported = true;
      return Error();
    }
    return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(errno));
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
    int rc = linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) rc = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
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
    return Error::Format("link temporary file as %s: %s", name, ErrnoText(err));
  }
  close(fd);
  return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(EEXIST));
}

// Where files cannot be made without a name: created exclusively under a
// temporary name, then locked. A sweep leaves such a file alone for
// kFreshTempAge, the moment between the two.
Error namedTemp(const AtomicTarget& t, std::string_view data, mode_t mode, TempFile* out) {
  std::string tmpl = besideTarget(t, tempPrefix(t) + "XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(errno));
  }
  lockTemp(fd);
  if (FileStepFailure f = Fill(fd, data, mode)) {
    close(fd);
    unlink(name.data());
    return Error::Format("%s %s: %s", f.step, name.data(), ErrnoText(f.err));
  }
  *out = TempFile{fd, name.data()};
  return Error();
}

void sweep(const AtomicTarget& t, std::chrono::seconds min_age, SweepScope scope);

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

// The owner of a file as errors name them: "uid 65534, nobody" (the uid
// alone where it has no name).
std::string ownerText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  std::string name = OwnerName(uid);
  return name == text ? text : text + ", " + name;
}

// The mark of a file that a write in place has begun: its first byte is
// NUL, which no file these writes make begins with (TOML, JSON).
constexpr char kIncompleteMark = '\0';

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

// The error of a file that a write in place left incomplete, beside the
// whole new content (a regular file of this user); no error otherwise. A
// write still running holds the lock of that copy until it is done: it is
// waited for, and its file is looked at again.
Error interruptedWrite(const AtomicTarget& t) {
  if (!marked(t.path)) return Error();
  const std::string kept = newContentPath(t);
  int fd = open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error();
  OwnedFd own(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return Error();
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  if (!marked(t.path)) return Error();
  return Error::Format("%s is incomplete (a write of it was interrupted); %s", t.path, keptText(t.path, kept));
}

// Writes `data` over the file of `t` where it is (created with `mode`
// through a link whose file does not exist yet): its links, mounts and
// owner stay what they are. `tmp` holds the whole new content, synced and
// locked; it becomes the file's NewContentPath for the time of the write
// and is closed here. The file holds the old or the new content at every
// step, or it is marked incomplete with that copy beside it.
Error writeInPlace(const AtomicTarget& t, std::string_view data, mode_t mode, TempFile& tmp,
                   const AtomicWriteOptions& options) {
  auto step = [&](const char* name) { return options.in_place_step ? options.in_place_step(name) : 0; };
  // Until the file is marked, a failure leaves it as it was and takes the
  // copy away.
  std::string copy = tmp.name;
  auto untouched = [&](const char* what, const std::string& at, int err) {
    unlink(copy.c_str());
    close(tmp.fd);
    return Error::Format("%s %s: %s", what, at, ErrnoText(err));
  };
  int err = step("open");
  // Without waiting: a FIFO planted meanwhile is refused, never waited on.
  int fd = err != 0 ? -1
                    : open(t.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  auto notRegular = [&] {
    unlink(copy.c_str());
    close(tmp.fd);
    return Error::Format("open %s: not a regular file", t.path);
  };
  if (fd < 0 && err == 0 && errno == ENXIO) return notRegular();  // a FIFO with no reader
  if (fd < 0) return untouched("open", t.path, err != 0 ? err : errno);
  OwnedFd own(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return untouched("open", t.path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular();
  // Another user could read what goes into their file (through their own
  // link to it, say): never written.
  if (st.st_uid != geteuid()) {
    unlink(copy.c_str());
    close(tmp.fd);
    return Error::Format("write %s: the file belongs to another user (%s); use a file of your own", t.path,
                         ownerText(st.st_uid));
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
  if (err == 0 && rename(tmp.name.c_str(), kept.c_str()) != 0) err = errno;
  if (err != 0) return untouched("rename", tmp.name, err);
  copy = kept;
  int dfd = open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) err = errno;
  if (dfd >= 0) close(dfd);
  if (err != 0 && err != EINVAL) return untouched("sync", t.dir, err);
  // From the mark on, a failure leaves the file marked beside its copy.
  auto incomplete = [&](const char* what, int e) {
    close(tmp.fd);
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
  close(tmp.fd);
  // The content is on disk (synced above): a failing close cannot lose it.
  close(own.Release());
  return Error();
}

// Whether a rename over the file of `t` would lose what writing it in place
// keeps: the link to a file not made yet, the file's other hard links.
bool keptOnlyInPlace(const std::string& path, const AtomicTarget& t) {
  if (!t.exists) return t.path != path;
  struct stat st {};
  return stat(t.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

Error writeThroughTemp(const std::string& path, std::string_view data, mode_t mode, bool follow,
                       const AtomicWriteOptions& options) {
  AtomicTarget t = atomicTarget(path, follow);
  if (t.refused) return t.refused;
  t.prefix = options.temp_prefix;
  // What killed writes left beside it goes first.
  sweep(t, kFreshTempAge, options.scope);
  // A file that a write in place left incomplete is put back by hand from
  // the copy beside it, the only whole one: no write goes over either.
  if (follow) {
    if (Error e = interruptedWrite(t)) return Error("write " + t.path + ": " + e.message());
  }
  bool in_place = follow && keptOnlyInPlace(path, t);
  TempFile tmp;
  bool unsupported = false;
  Error made = linkedTemp(t, data, mode, &tmp, &unsupported);
  if (!made && unsupported) made = namedTemp(t, data, mode, &tmp);
  if (made) return made;
  if (options.before_rename != nullptr) options.before_rename(options.before_rename_arg);
  if (!in_place) {
    // The lock is held until the file has its real name.
    if (rename(tmp.name.c_str(), t.path.c_str()) == 0) {
      // The content is on disk already (Fill synced it), so a failing close
      // cannot lose it.
      close(tmp.fd);
      int dfd = open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
      }
      return Error();
    }
    int err = errno;
    // EBUSY: the file is a mount point of its own (a single bind-mounted
    // file), which only writing in place changes.
    if (!(follow && err == EBUSY)) {
      close(tmp.fd);
      unlink(tmp.name.c_str());
      // ENOENT: the temporary file is gone (the folder too, maybe).
      return Error::Format("rename %s: %s", err == ENOENT ? tmp.name : path, ErrnoText(err));
    }
  }
  return writeInPlace(t, data, mode, tmp, options);
}

}  // namespace

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

}  // namespace

std::string NewContentPath(const std::string& path) { return newContentPath(atomicTarget(path, true)); }

Error CheckInterruptedWrite(const std::string& path) {
  const AtomicTarget t = atomicTarget(path, true);
  if (t.refused) return Error();
  return interruptedWrite(t);
}

std::string LockFilePath(const std::string& path) {
  const AtomicTarget t = atomicTarget(path, true);
  return besideTarget(t, FitName(".", t.base, ".lock"));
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
    OwnedFd own(fd);
    struct stat held {}, named {};
    // Another user's lock file could be held for ever, and this user could
    // not remove it: it is never waited on.
    if (fstat(fd, &held) == 0 && held.st_uid != geteuid()) {
      return Error::Format("lock %s: the lock file belongs to another user (%s); remove it or use a "
                           "configuration file of your own",
                           lock.lock_path_, ownerText(held.st_uid));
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

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, SweepScope scope) {
  return writeThroughTemp(path, data, mode, true, AtomicWriteOptions{.scope = scope});
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const AtomicWriteOptions& options) {
  return writeThroughTemp(path, data, mode, true, options);
}

Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeThroughTemp(path, data, mode, false, AtomicWriteOptions{});
}

namespace {

// Whether the temporary file `name` in the folder `dirfd` may go: a regular
// file of this user that no running save can still be writing.
bool abandonedTemp(int dirfd, const char* name, uid_t me, std::chrono::system_clock::time_point now,
                   std::chrono::seconds min_age) {
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me;
  if (ok) {
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = now - modified;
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
  // Still the file that was looked at (it is removed by name).
  struct stat named {};
  ok = ok && fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
       named.st_dev == st.st_dev;
  if (ok) unlinkat(dirfd, name, 0);
  close(fd);
  return ok;
}

}  // namespace

namespace {

// Whether `name` is a temporary file of the target (or, for kFolder, of
// any file of its folder): the prefix, then six letters or digits.
bool tempName(std::string_view name, const AtomicTarget& t, SweepScope scope) {
  constexpr std::string_view kMark = ".tmp-";
  size_t stem;
  if (scope == SweepScope::kFolder) {
    if (name.size() < 2 + kMark.size() + 6 || name[0] != '.') return false;
    stem = name.size() - 6;
    if (name.substr(stem - kMark.size(), kMark.size()) != kMark) return false;
  } else {
    const std::string prefix = tempPrefix(t);
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    stem = prefix.size();
  }
  for (char c : name.substr(stem)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void sweep(const AtomicTarget& t, std::chrono::seconds min_age, SweepScope scope) {
  DIR* d = opendir(t.dir.c_str());
  if (d == nullptr) return;
  const uid_t me = geteuid();
  const auto now = std::chrono::system_clock::now();
  while (struct dirent* e = readdir(d)) {
    struct stat st {};
    // Never follows a link; only this user's regular files go.
    if (!tempName(e->d_name, t, scope) || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) abandonedTemp(dirfd(d), e->d_name, me, now, min_age);
  }
  closedir(d);
}

}  // namespace

void RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age, SweepScope scope) {
  sweep(atomicTarget(path, true), min_age, scope);
}

Error WriteSideFile(const std::string& path, std::string_view data, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("open %s: %s", path, ErrnoText(errno));
  if (FileStepFailure f = FillAndClose(fd, data, mode)) {
    unlink(path.c_str());
    return Error::Format("%s %s: %s", f.step, path, ErrnoText(f.err));
  }
  return Error();
}

}  // namespace kelvrin::cliutil
