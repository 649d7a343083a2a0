#include "internal/trustedfs/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/file_time.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/remove_tree.h"

namespace kelvrin::trustedfs {

namespace {

// Where the last sweep with the mark `mark` stopped in the listing open as
// `fd` (0: the beginning). Text that is no position (two sweeps that wrote
// it at once, say), or none, is the beginning.
long sweptUpTo(int fd, const char* mark) {
  char text[32] = {};
  const ssize_t n = fgetxattr(fd, mark, text, sizeof text - 1);
  if (n <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long at = std::strtol(text, &end, 10);
  return errno == 0 && end == text + n && at > 0 ? at : 0;
}

// What does not change while one sweep removes: who this user is and
// when the sweep began, asked once.
struct SweepRun {
  const Folder& dir;
  const Leftovers& what;
  uid_t me = geteuid();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Removes the leftover folder `name` when it may go: never through a link,
// with all in it, unless a write holds it (HoldFolder).
bool removeLeftoverFolder(const SweepRun& run, const std::string& name) {
  auto st = run.dir.Stat(name);
  if (!st.ok() || !S_ISDIR(st->st_mode) || st->st_uid != run.me) return false;
  if (ModifiedAt(*st) > run.what.changed_by) return false;
  base::OwnedFd held(openat(detail::FdOf(run.dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (held.get() < 0 || fstat(held.get(), &opened) != 0 || opened.st_dev != st->st_dev ||
      opened.st_ino != st->st_ino) {
    return false;
  }
  if (FileLock::Try(held.get()) == EWOULDBLOCK) return false;
  return !RemoveTree(run.dir, name);
}

// Removes the leftover file `name` when it may go (see SweepLeftovers).
bool removeLeftoverFile(const SweepRun& run, const std::string& name) {
  struct stat st {};
  auto file = run.dir.OpenOwnFile(name, run.me, &st);
  if (!file.ok()) return false;
  auto last = run.what.changed_by;
  if (const int err = FileLock::Try(file->get())) {
    if (err == EWOULDBLOCK) return false;  // a write holds it
    // No locks here: only its age tells.
    last = std::min(last, run.now - kStaleTempAge);
  }
  if (ModifiedAt(st) > last) return false;
  // Still the file that was looked at.
  auto removed = run.dir.RemoveIfSame(name, st);
  return removed.ok() && *removed;
}

}  // namespace

base::OwnedFd HoldFolder(const Folder& dir, const std::string& name) {
  base::OwnedFd fd(openat(detail::FdOf(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) (void)FileLock::Hold(fd.get());
  return fd;
}

Swept SweepLeftovers(const Folder& dir, const Leftovers& what) {
  Swept swept;
  std::vector<std::string> found;
  {
    FolderNames names = dir.Names();
    if (!names.opened()) return swept;
    const char* mark = what.span.position_mark;
    const long from = mark != nullptr ? sweptUpTo(names.fd(), mark) : 0;
    if (from != 0) names.Seek(from);
    bool from_start = from == 0;
    long next = 0;  // the end of the folder: the next sweep starts again
    FolderName e;
    while (swept.visited < what.span.most_names) {
      if (!names.Next(&e)) {
        next = 0;
        if (from_start) break;
        // On from the beginning, once.
        names.Rewind();
        from_start = true;
        continue;
      }
      ++swept.visited;
      if (mark != nullptr) next = names.Tell();
      if (what.named(e.name)) found.push_back(std::move(e.name));
    }
    if (mark != nullptr && next != from) {
      const std::string at = std::to_string(next);
      (void)fsetxattr(names.fd(), mark, at.data(), at.size(), 0);
    }
  }
  // The reading is over: now what it found goes.
  if (found.empty()) return swept;
  const SweepRun run{.dir = dir, .what = what};
  for (const std::string& name : found) {
    const bool gone = what.folders ? removeLeftoverFolder(run, name) : removeLeftoverFile(run, name);
    swept.removed += gone ? 1 : 0;
  }
  return swept;
}
}  // namespace kelvrin::trustedfs
