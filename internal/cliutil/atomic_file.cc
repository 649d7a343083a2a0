#include "internal/cliutil/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"

namespace kelvrin::cliutil {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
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
};

AtomicTarget atomicTarget(const std::string& path, bool follow) {
  AtomicTarget t{path, ".", path};
  struct stat lst {};
  if (follow && lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) t.path = resolved;
  }
  if (size_t slash = t.path.rfind('/'); slash != std::string::npos) {
    t.dir = slash == 0 ? "/" : t.path.substr(0, slash);
    t.base = t.path.substr(slash + 1);
  }
  return t;
}

// The prefix of the temporary files of a target (mkostemp then adds six
// letters and digits).
std::string tempPrefix(const AtomicTarget& t) { return "." + t.base + ".tmp-"; }

Error writeThroughTemp(const std::string& path, std::string_view data, mode_t mode, bool follow) {
  const AtomicTarget t = atomicTarget(path, follow);
  std::string tmpl = (t.dir == "/" ? "" : t.dir) + "/" + tempPrefix(t) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::Format("creating temporary file in %s: %s", t.dir, ErrnoText(errno));
  std::string tmp(name.data());
  // Held from here until the file has its real name: the sweep of another
  // save leaves a temporary file alone while its lock is taken. A file
  // system without locks leaves the sweep to go by age alone.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  auto fail = [&](const char* step, int err) {
    close(fd);
    unlink(tmp.c_str());
    return Error::Format("%s %s: %s", step, path, ErrnoText(err));
  };
  if (FileStepFailure f = Fill(fd, data, mode)) return fail(f.step, f.err);
  if (rename(tmp.c_str(), t.path.c_str()) != 0) return fail("rename", errno);
  // The content is on disk already (Fill synced it), so a failing close
  // cannot lose it.
  close(fd);
  int dfd = open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeThroughTemp(path, data, mode, true);
}

Error ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeThroughTemp(path, data, mode, false);
}

namespace {

// Whether the temporary file `name` in the folder `dirfd` may go: a regular
// file of this user that no running save can still be writing.
bool abandonedTemp(int dirfd, const char* name, uid_t me, std::chrono::system_clock::time_point now) {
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
      // No save holds it. A save takes the lock just after creating the
      // file, so only a file that young may still be about to be locked.
      ok = age >= kFreshTempAge;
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

void RemoveStaleTempFiles(const std::string& path) {
  const AtomicTarget t = atomicTarget(path, true);
  const std::string prefix = tempPrefix(t);
  DIR* d = opendir(t.dir.c_str());
  if (d == nullptr) return;
  const uid_t me = geteuid();
  const auto now = std::chrono::system_clock::now();
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool ours = true;
    for (char c : name.substr(prefix.size())) ours = ours && std::isalnum(static_cast<unsigned char>(c));
    struct stat st {};
    // Never follows a link; only this user's regular files go.
    if (!ours || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) abandonedTemp(dirfd(d), e->d_name, me, now);
  }
  closedir(d);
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
