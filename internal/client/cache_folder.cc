#include "internal/client/cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/trusted_file.h"

namespace kelvrin::client {

namespace {

using base::ErrnoText;

CacheFolder::Clock::time_point ModTime(const struct stat& st) {
  return CacheFolder::Clock::time_point(std::chrono::duration_cast<CacheFolder::Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct timespec TimeSpec(CacheFolder::Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

// Six letters or digits, for a temporary file's name.
std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

// How many times emptying the folder reads it at most (see Empty).
constexpr int kEmptyPasses = 4;

bool IsTemporary(const std::string& name) { return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos; }

}  // namespace

Result<std::unique_ptr<CacheFolder>> CacheFolder::Open(const std::string& dir, bool create) {
  auto folder = trustedfs::Folder::Open(dir, create ? 0700 : 0);
  if (!folder.ok()) return folder.error();
  return std::unique_ptr<CacheFolder>(new CacheFolder(std::move(*folder)));
}

std::optional<CacheFolder::Entry> CacheFolder::Read(const std::string& name, size_t limit) const {
  int fd = openat(folder_.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  Entry e;
  e.written = ModTime(st);
  if (base::ReadAll(fd, &e.data, limit) != 0 || e.data.size() > limit) return std::nullopt;
  return e;
}

CacheFolder::Swept CacheFolder::Sweep(Clock::time_point stale_before) {
  const int dir = folder_.fd();
  Swept swept;
  trustedfs::FolderNames names(dir);
  if (!names.opened()) return swept;
  // Where the last sweep stopped, kept with the folder (nothing but
  // entries is in it). Text that is no position (two writes that wrote it
  // at once, say), or none (a file system without extended attributes),
  // starts at the beginning; a position the folder no longer knows ends at
  // worst in the end of the folder, and the sweep goes on from the start.
  long from = 0;
  char text[32] = {};
  const ssize_t n = fgetxattr(names.fd(), kSweepMark, text, sizeof text - 1);
  if (n > 0) {
    char* end = nullptr;
    errno = 0;
    const long at = std::strtol(text, &end, 10);
    if (errno == 0 && end == text + n && at > 0) from = at;
  }
  if (from != 0) names.Seek(from);
  bool from_start = from == 0;
  long next = 0;  // the end of the folder: the next sweep starts again
  struct stat st {};
  trustedfs::FolderName e;
  while (swept.visited < kSweepNames) {
    if (!names.Next(&e)) {
      next = 0;
      if (from_start) break;
      // On from the beginning, once.
      names.Rewind();
      from_start = true;
      continue;
    }
    ++swept.visited;
    next = names.Tell();
    if (!IsTemporary(e.name)) continue;
    // What writes stopped before their rename left, old enough that no
    // write can still be at it (the name goes, never what a link names).
    if (fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || ModTime(st) >= stale_before) continue;
    if (unlinkat(dir, e.name.c_str(), 0) == 0) ++swept.removed;
  }
  if (next != from) {
    const std::string at = std::to_string(next);
    (void)fsetxattr(names.fd(), kSweepMark, at.data(), at.size(), 0);
  }
  return swept;
}

Error CacheFolder::Write(const std::string& name, std::string_view data, Clock::time_point when,
                         Clock::time_point stale_before, Swept* swept) {
  const int dir = folder_.fd();
  const Swept done = Sweep(stale_before);
  if (swept != nullptr) *swept = done;
  const std::string tmp = "." + name + ".tmp-" + RandomSuffix();
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("open %s: %s", folder_.Shown(tmp), ErrnoText(errno));
  const struct timespec times[2] = {TimeSpec(when), TimeSpec(when)};
  int err = base::WriteAll(fd, data);
  if (err == 0 && futimens(fd, times) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) {
    unlinkat(dir, tmp.c_str(), 0);
    return Error::Format("write %s: %s", folder_.Shown(name), ErrnoText(err));
  }
  return Error();
}

Result<std::vector<std::string>> CacheFolder::Names(size_t limit) const {
  // One more than `limit`, to tell that there are more.
  std::vector<trustedfs::FolderName> read;
  trustedfs::FolderNames names(folder_.fd());
  trustedfs::FolderName n;
  while (read.size() <= limit && names.Next(&n)) read.push_back(std::move(n));
  if (names.error() != 0) {
    return Error::Format("%s: %s %s", names.opened() ? "read" : "open", ErrnoText(names.error()), folder_.path());
  }
  std::vector<std::string> out;
  out.reserve(read.size());
  for (trustedfs::FolderName& r : read) out.push_back(std::move(r.name));
  return out;
}

Error CacheFolder::Remove(const std::string& name) {
  if (unlinkat(folder_.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Error::Format("remove %s: %s", folder_.Shown(name), ErrnoText(errno));
  }
  return Error();
}

void CacheFolder::Empty(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  auto parent = trustedfs::Folder::Open(cliutil::Dir(trimmed));
  if (!parent.ok()) return;
  const int up = parent->fd();
  int fd = openat(up, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // This user's own link in its place goes, never what it names.
    if (errno == ELOOP || errno == ENOTDIR) unlinkat(up, name.c_str(), 0);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    return;
  }
  // Each name goes as it is read, through the folder as checked: nothing
  // of the listing is held, however many entries there are. A name
  // removed while reading may make the listing skip one it has not given
  // yet, so the folder is read again while a reading removed anything (a
  // few times at most: a writer that keeps adding entries meanwhile does
  // not hold this up, and what it added stays).
  for (int pass = 0; pass < kEmptyPasses; ++pass) {
    trustedfs::FolderNames names(fd);
    trustedfs::FolderName n;
    bool removed = false;
    while (names.Next(&n)) {
      if (unlinkat(fd, n.name.c_str(), 0) == 0) {
        removed = true;
      } else if (errno == EISDIR) {
        // No entry is a folder; one put there goes with all in it, through
        // the one tree removal (never following a link).
        removed = !trustedfs::RemoveTreeAt(fd, n.name, trimmed + "/" + n.name) || removed;
      }
    }
    if (!removed) break;
  }
  close(fd);
  unlinkat(up, name.c_str(), AT_REMOVEDIR);
}

}  // namespace kelvrin::client
