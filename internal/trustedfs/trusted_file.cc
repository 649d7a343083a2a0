#include "internal/trustedfs/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::trustedfs {

namespace {

using base::ErrnoText;

// A refusal of a planted file, with its text.
Error planted(const Error& text) { return Error::WithCause(text.message(), ErrPlantedFile()); }

}  // namespace

Result<std::string> ReadTrustedFile(const std::string& path, TrustedReadFailure* failure, size_t limit) {
  auto fail = [failure](TrustedReadFailure kind, Error err) -> Result<std::string> {
    if (failure != nullptr) *failure = kind;
    return err;
  };
  if (failure != nullptr) *failure = TrustedReadFailure::kNone;
  // A link swapped in at the end of the walk is refused by the open and
  // walked again: this user's or root's is then followed, another user's
  // refused naming them. Names swapped back and forth at each try end the
  // read after a few.
  constexpr int kRewalks = 10;
  for (int walk = 0;; ++walk) {
    LinkWalk w = FollowLinks(path);
    if (w.outcome == LinkWalk::Outcome::kRefused) {
      return fail(w.IsPlanted() ? TrustedReadFailure::kUntrusted : TrustedReadFailure::kUnreadable,
                  LinkWalkError(path, w));
    }
    // Where the walk stopped early (a folder on the way missing, or a name
    // on the way that is not a folder), for the reason it stopped.
    if (w.folder < 0) {
      const int err = w.outcome == LinkWalk::Outcome::kStopped ? w.error : ENOENT;
      return fail(err == ENOENT ? TrustedReadFailure::kMissing : TrustedReadFailure::kUnreadable,
                  Error::Format("open %s: %s", path, ErrnoText(err)));
    }
    const bool open_descriptor = w.open_descriptor;
    const std::string name = w.name;
    auto folder = Folder::FromWalk(w, cliutil::Dir(w.path));
    if (!folder.ok()) return fail(TrustedReadFailure::kUnreadable, Retold(folder.error(), cliutil::Dir(w.path), path));
    // The errors of the folder name the file in it: told of `path`.
    auto told = [&](const Error& err) { return Retold(err, folder->Shown(name), path); };
    Result<base::OwnedFd> file = Error();
    if (open_descriptor) {
      // An open file with no name (/dev/fd/N): a pipe or a socket is not a
      // file the user named; a file removed while open is opened through
      // its link of /proc, which stands for it, and then held to the same
      // rule as any other.
      if (!S_ISREG(w.last.st_mode)) {
        return fail(TrustedReadFailure::kUnnamed, Error::Format("open %s: %s, not a regular file", path,
                                                               S_ISSOCK(w.last.st_mode) ? "a socket" : "a pipe"));
      }
      int fd = openat(folder->fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return fail(TrustedReadFailure::kUnreadable, Error::Format("open %s: %s", path, ErrnoText(errno)));
      file = base::OwnedFd(fd);
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        return fail(TrustedReadFailure::kUnreadable, Error::Format("open %s: %s", path, ErrnoText(errno)));
      }
      if (Error unfit = folder->Unfit(name, st, Fit::kThisUserOrRoot)) {
        return fail(unfit.Is(ErrPlantedFile()) ? TrustedReadFailure::kUntrusted : TrustedReadFailure::kNotRegular,
                    told(unfit));
      }
    } else {
      // Without waiting: a FIFO opens at once, writer or not, and is then
      // refused by what its descriptor shows.
      file = folder->OpenFile(name, Fit::kThisUserOrRoot);
    }
    if (!file.ok()) {
      const Error err = file.error();
      // Named by its owner where it is another user's.
      if (err.Is(ErrPlantedFile())) return fail(TrustedReadFailure::kUntrusted, told(err));
      if (err.Is(ErrLinkAtName())) {
        if (walk < kRewalks) continue;
        return fail(TrustedReadFailure::kUnreadable, Error::Format("open %s: %s", path, ErrnoText(ELOOP)));
      }
      // What the open refused, by the reason it gave (not by what is at
      // the name by now, which may have changed since).
      const TrustedReadFailure kind = err.Is(ErrNoSuchFile())        ? TrustedReadFailure::kMissing
                                      : err.Is(ErrNotRegularFile()) ? TrustedReadFailure::kNotRegular
                                                                     : TrustedReadFailure::kUnreadable;
      return fail(kind, told(err));
    }
    std::string data;
    if (int err = base::ReadAll(file->get(), &data, limit)) {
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
  // Its folder missing: nothing is there to have been planted.
  if (w.folder < 0) return w.path;
  const std::string name = w.name;
  auto folder = Folder::FromWalk(w, cliutil::Dir(w.path));
  if (!folder.ok()) return Retold(folder.error(), cliutil::Dir(w.path), path);
  // What is at each name in the folder the walk checked (a link is not
  // followed: its own owner counts).
  auto check = [&](const std::string& shown, const std::string& entry) -> Error {
    auto st = folder->Stat(entry);
    if (!st.ok() || !ForeignInSharedFolder(folder->fd(), folder->status(), st->st_uid)) return Error();
    return planted(Error::Format("open %s: owned by %s in a folder that all users can write", shown, OwnerName(st->st_uid)));
  };
  if (Error err = check(path, name)) return err;
  for (const char* suffix : suffixes) {
    if (Error err = check(w.path + suffix, name + suffix)) return err;
  }
  return w.path;
}

}  // namespace kelvrin::trustedfs
