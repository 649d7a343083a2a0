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

// The folder that holds `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder and name of the file a write of `path` replaces: the path
// itself, or with `follow` the file a symbolic link at `path` points to.
struct AtomicTarget {
  std::string path, dir, base;
  std::string prefix;  // of its temporary files; empty: ".<base>.tmp-"
  bool exists = true;  // false: nothing is there yet
  Error refused;       // a link that is not followed
};

// Follows the symbolic links at `path` to the file they name, which need
// not exist; another user's link in a shared folder is refused (see
// FollowLinks).
std::string followLinks(const std::string& path, bool* exists, Error* refused) {
  LinkWalk w = FollowLinks(path);
  *exists = w.exists;
  if (w.refused != 0) *refused = Error::Format("open %s: %s", path, ErrnoText(w.refused));
  return w.path;
}

AtomicTarget atomicTarget(const std::string& path, bool follow) {
  AtomicTarget t{path, ".", path, "", true, Error()};
  if (follow) t.path = followLinks(path, &t.exists, &t.refused);
  t.dir = folderOf(t.path);
  if (size_t slash = t.path.rfind('/'); slash != std::string::npos) t.base = t.path.substr(slash + 1);
  return t;
}

// The prefix of the temporary files of a target (mkostemp then adds six
// letters and digits).
std::string tempPrefix(const AtomicTarget& t) { return t.prefix.empty() ? "." + t.base + ".tmp-" : t.prefix; }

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
  std::string name = (t.dir == "/" ? "" : t.dir) + "/" + tempPrefix(t);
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
  int create_errno = 0;  // why the folder took no new file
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
    out->create_errno = errno;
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
      *out = TempFile{fd, name, 0};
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
  std::string tmpl = (t.dir == "/" ? "" : t.dir) + "/" + tempPrefix(t) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    out->create_errno = errno;
    return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(errno));
  }
  lockTemp(fd);
  if (FileStepFailure f = Fill(fd, data, mode)) {
    close(fd);
    unlink(name.data());
    return Error::Format("%s %s: %s", f.step, name.data(), ErrnoText(f.err));
  }
  *out = TempFile{fd, name.data(), 0};
  return Error();
}

void sweep(const AtomicTarget& t, std::chrono::seconds min_age, SweepScope scope);

// Writes `data` over the file of `t` where it is (created with `mode`
// through a link whose file does not exist yet): its links, mounts and
// owner stay what they are. On failure the file may hold part of it.
Error writeInPlace(const AtomicTarget& t, std::string_view data, mode_t mode) {
  int fd = open(t.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("open %s: %s", t.path, ErrnoText(errno));
  OwnedFd own(fd);
  struct stat st {};
  // The mode first: a secret never sits in a file that others can read.
  if (fstat(fd, &st) != 0 || (st.st_mode & 07777) != mode) {
    if (fchmod(fd, mode) != 0) return Error::Format("chmod %s: %s", t.path, ErrnoText(errno));
  }
  if (int err = base::WriteAll(fd, data)) return Error::Format("write %s: %s", t.path, ErrnoText(err));
  if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    return Error::Format("truncate %s: %s", t.path, ErrnoText(errno));
  }
  if (fsync(fd) != 0) return Error::Format("sync %s: %s", t.path, ErrnoText(errno));
  if (close(own.Release()) != 0) return Error::Format("close %s: %s", t.path, ErrnoText(errno));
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
  bool in_place = follow && keptOnlyInPlace(path, t);
  TempFile tmp;
  bool unsupported = false;
  Error made = linkedTemp(t, data, mode, &tmp, &unsupported);
  if (!made && unsupported) made = namedTemp(t, data, mode, &tmp);
  if (made) {
    // A folder that takes no new file, around a file that can be written.
    const int err = tmp.create_errno;
    if (follow && (err == EACCES || err == EPERM || err == EROFS) && t.exists) {
      if (options.before_rename != nullptr) options.before_rename(options.before_rename_arg);
      return writeInPlace(t, data, mode);
    }
    return made;
  }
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
  Error wrote = writeInPlace(t, data, mode);
  if (!wrote) {
    unlink(tmp.name.c_str());
    close(tmp.fd);
    return Error();
  }
  // The whole new content stays beside the file, under a name no sweep
  // takes.
  std::string kept = t.path + ".new";
  if (rename(tmp.name.c_str(), kept.c_str()) != 0) kept = tmp.name;
  close(tmp.fd);
  return Error::WithCause(wrote.message() + "; the new content is kept in " + kept, wrote);
}

}  // namespace

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

}  // namespace

std::string LockFilePath(const std::string& path) {
  const AtomicTarget t = atomicTarget(path, true);
  return (t.dir == "/" ? "" : t.dir) + "/." + t.base + ".lock";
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
      if (Error e = MkdirAll(folderOf(lock.lock_path_), wait.make_folder)) return e;
      fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return Error::Format("open %s: %s", lock.lock_path_, ErrnoText(errno));
    OwnedFd own(fd);
    struct stat held {}, named {};
    // Another user's lock file could be held for ever, and this user could
    // not remove it: it is never waited on.
    if (fstat(fd, &held) == 0 && held.st_uid != geteuid()) {
      return Error::Format("lock %s: the lock file belongs to another user (uid %u); remove it or use a "
                           "configuration file of your own",
                           lock.lock_path_, static_cast<unsigned>(held.st_uid));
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
