#include "internal/trustedfs/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/clean_path.h"

namespace kelvrin::trustedfs {

namespace {

using base::ErrnoText;

// True when the entry `path` (its own status, not following a link) is
// another user's in a shared folder.
bool foreignEntry(const std::string& path, const struct stat& entry) {
  struct stat folder {};
  return stat(cliutil::Dir(path).c_str(), &folder) == 0 && ForeignInSharedFolder(folder, entry.st_uid);
}

// A refusal of a planted file, with its text.
Error planted(const Error& text) { return Error::WithCause(text.message(), ErrPlantedFile()); }

}  // namespace

bool ForeignInSharedFolder(const struct stat& folder, uid_t owner) {
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0 && owner != geteuid() &&
         owner != folder.st_uid;
}

Result<std::string> ReadTrustedFile(const std::string& path, TrustedReadFailure* failure, size_t limit) {
  auto fail = [failure](TrustedReadFailure kind, Error err) -> Result<std::string> {
    if (failure != nullptr) *failure = kind;
    return err;
  };
  if (failure != nullptr) *failure = TrustedReadFailure::kNone;
  // A link swapped in at the end of the walk is refused by the open and
  // walked again.
  for (int walk = 0;; ++walk) {
    LinkWalk w = FollowLinks(path);
    if (w.outcome == LinkWalk::Outcome::kRefused) {
      return fail(w.IsPlanted() ? TrustedReadFailure::kUntrusted : TrustedReadFailure::kUnreadable,
                  LinkWalkError(path, w));
    }
    // Without waiting: a FIFO opens at once, writer or not, and is then
    // refused by what its descriptor shows. In the folder the walk checked;
    // where it stopped early, by name, for the reason the open gives.
    // An open file with no name (/dev/fd/N of a file removed while open)
    // is opened through its link of /proc, which stands for it.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    const int flags = w.open_descriptor ? kFlags & ~O_NOFOLLOW : kFlags;
    int fd = w.folder >= 0 ? openat(w.folder, w.name.c_str(), flags) : open(w.path.c_str(), flags);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP && w.folder >= 0) {
        // Named by its owner where it is another user's.
        if (Error e = SwappedLinkError(path, w.folder, w.name)) return fail(TrustedReadFailure::kUntrusted, e);
        if (walk < 3) continue;
      }
      return fail(err == ENOENT ? TrustedReadFailure::kMissing : TrustedReadFailure::kUnreadable,
                  Error::Format("open %s: %s", path, ErrnoText(err)));
    }
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      return fail(TrustedReadFailure::kUnreadable, Error::Format("open %s: %s", path, ErrnoText(errno)));
    }
    if (!S_ISREG(st.st_mode) && w.open_descriptor) {
      return fail(TrustedReadFailure::kUnnamed,
                  Error::Format("open %s: %s, not a regular file", path, S_ISSOCK(st.st_mode) ? "a socket" : "a pipe"));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(TrustedReadFailure::kNotRegular, Error::Format("open %s: not a regular file", path));
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
      return fail(TrustedReadFailure::kUntrusted, planted(Error::Format("open %s: owned by %s, not by this user or root", path,
                                                                       OwnerName(st.st_uid))));
    }
    std::string data;
    if (int err = base::ReadAll(fd, &data, limit)) {
      return fail(TrustedReadFailure::kUnreadable, Error::Format("read %s: %s", path, ErrnoText(err)));
    }
    if (data.size() > limit) {
      return fail(TrustedReadFailure::kUnreadable, Error::Format("read %s: file too large", path));
    }
    return data;
  }
}

Result<std::string> CheckSharedFolderFile(const std::string& path, std::initializer_list<const char*> suffixes) {
  LinkWalk w = FollowLinks(path);
  // Nor what is not a regular file (a device, a FIFO, a socket, a folder).
  if (Error err = WriteTargetError(path, w, "open")) return err;
  auto check = [](const std::string& shown, const std::string& name) -> Error {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !foreignEntry(name, st)) return Error();
    return planted(Error::Format("open %s: owned by %s in a folder that all users can write", shown, OwnerName(st.st_uid)));
  };
  if (Error err = check(path, w.path)) return err;
  for (const char* suffix : suffixes) {
    const std::string beside = w.path + suffix;
    if (Error err = check(beside, beside)) return err;
  }
  return w.path;
}

}  // namespace kelvrin::trustedfs
