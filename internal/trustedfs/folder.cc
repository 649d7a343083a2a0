/*
 * Folder holds an O_PATH handle to a directory, the status it had when opened and a path kept only
 * for messages and subfolder names, and every operation acts on names relative to that handle
 * rather than walking a path again. A Folder comes from Open, which checks each part of a path
 * through WalkToFolder and keeps the last folder only if reopening it from the walk's handle gives
 * the same device and inode; from Sub, MakeSub and Linked, relative to a folder already held; or
 * from Adopt, Inherited and FromWalk, which take over a descriptor. Files are opened through
 * OpenFit, which never follows a link at the name and never waits, then judges the open file with
 * UnfitFor by its type, its owner for the requested Fit, its count of names in a shared folder and
 * its writers. Errors read "<verb> <path>: <reason>", with errno saved before any string is built.
 */
#include "internal/trustedfs/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/cliutil/clean_path.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::trustedfs {

namespace {

// A path-only handle that must be a directory; a link at the last name is not followed, so the
// open fails rather than entering where the link points.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// "<verb> <path of name in dir>: <reason>" for the call that just failed:
// its errno is read before the path is made (making it may allocate, and
// an allocation may change errno).
Error Failed(const char* verb, const Folder& dir, const std::string& name) {
  const int err = errno;
  return ErrnoError(verb, dir.Shown(name), err);
}

// "<verb> <path>: <reason>" for the call that just failed, on `path`.
Error FailedAt(const char* verb, const std::string& path) {
  const int err = errno;
  return ErrnoError(verb, path, err);
}

// Device and inode together name one file whatever name reached it; this is how a reopened handle
// is matched to the status that was checked.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Takes the other's members through the assignment below, which leaves the other holding -1 so its
// destructor closes nothing.
Folder::Folder(Folder&& other) noexcept { *this = std::move(other); }

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this guard a self-move would close its own handle and then keep that closed number.
  if (this != &other) {
    // Any handle held before is closed first; ownership moves with the descriptor, so only one
    // Folder closes it.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    st_ = other.st_;
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

// Takes ownership of `fd` in every case: on a failed fstat it is closed here, so the caller must
// not close it; errno is saved first because close may change it.
Result<Folder> Folder::Adopt(int fd, std::string path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return ErrnoError("open", path, err);
  }
  return Folder(fd, st, std::move(path));
}

Result<Folder> Folder::Inherited(int fd, std::string path) {
  auto folder = Adopt(fd, std::move(path));
  // On a non-folder the Folder inside `folder` is destroyed on return, closing the descriptor.
  if (folder.ok() && !S_ISDIR(folder->st_.st_mode)) return ErrnoError("open", folder->path_, ENOTDIR);
  return folder;
}

Result<Folder> Folder::FromWalk(LinkWalk& walk, std::string dir) {
  // A walk holding no folder is told as a missing path; exchange leaves -1 in the walk so the
  // handle has one owner.
  if (walk.folder_ < 0) return ErrnoError("open", dir, ENOENT);
  return Adopt(std::exchange(walk.folder_, -1), std::move(dir));
}

Result<Folder> Folder::Open(const std::string& given, mode_t create_mode) {
  // An empty path is taken as the current folder.
  const std::string dir = cliutil::TrimTrailingSlashes(given.empty() ? "." : given);
  // The walk makes what is missing from the folder before it and walks on
  // into what it made, checked as any other part.
  LinkWalk w = WalkToFolder(dir, create_mode);
  // A failure on any part of the way is told first, by the walk's own cause; only then does an
  // unreached end count as missing.
  if (Error err = detail::WayError(dir, dir, w)) return err;
  if (!w.Reached()) return ErrnoError("open", dir, ENOENT);
  if (!S_ISDIR(w.last.st_mode)) {
    // A non-folder planted by another user is told as planted; any other one gives "open <P>: not
    // a folder" with ErrNotFolder.
    if (Error planted = ForeignNotFolderError(dir, dir, w.last)) return planted;
    return Error::WithCause("open " + dir + ": not a folder", ErrNotFolder());
  }
  // The folder the walk checked, opened from the walk's own handle without
  // following a name (an open file of /proc reached as a link is not
  // entered) and held only when it is the very folder the walk saw.
  const Error changed = FolderChangedError(dir);
  int fd = openat(w.folder_, w.name.c_str(), kFolderFlags);
  if (fd < 0) {
    const int err = errno;
    // These mean the name no longer holds the folder the walk saw (removed, or replaced by a link
    // or a file), so they are told as a change, not as a missing path.
    if (err == ENOENT || err == ELOOP || err == ENOTDIR) return changed;
    // No search permission gets its own cause, ErrCannotSearch, so callers can tell it from a
    // missing folder.
    if (err == EACCES || err == EPERM) return ErrnoError("open", dir, err, base::ErrnoText(err), ErrCannotSearch());
    return ErrnoError("open", dir, err);
  }
  auto folder = Adopt(fd, dir);
  if (!folder.ok()) return folder.error();
  const struct stat& st = folder->status();
  // A folder renamed away and replaced by another between the walk and this open has a different
  // inode and is refused.
  if (!SameFile(st, w.last)) return changed;
  return folder;
}


Result<Folder> Folder::Linked(const std::string& name, const struct stat& link, const std::string& shown) const {
  // The caller's status must show a link; anything else is refused with EINVAL before anything is
  // opened.
  if (!S_ISLNK(link.st_mode)) return ErrnoError("open", shown, EINVAL, "not a symbolic link");
  // Opened once, through this folder: the folder acted on is this one.
  int fd = openat(at(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailedAt("open", shown);
  auto linked = Adopt(fd, shown);
  if (!linked.ok()) return linked.error();
  // The link, the way it points along and the folder checked as the walk
  // checks them (another user's link is refused, never followed), and
  // found to lead to this very folder.
  auto walked = Open(shown);
  if (!walked.ok()) return walked.error();
  // The handle returned is the one opened through the link here; the fresh walk only confirms it
  // is the same file.
  if (!SameFile(walked->st_, linked->st_)) {
    return FolderChangedError(shown);
  }
  return linked;
}

Result<Folder> Folder::Sub(const std::string& name, mode_t create_mode) const {
  const std::string path = Shown(name);
  int fd = openat(at(), name.c_str(), kFolderFlags);
  // Only a missing name is made, and only when a mode is given; EEXIST is accepted since the
  // folder may appear between the open and the mkdir, and the name is then opened again.
  if (fd < 0 && errno == ENOENT && create_mode != 0) {
    if (mkdirat(at(), name.c_str(), create_mode) != 0 && errno != EEXIST) return FailedAt("mkdir", path);
    fd = openat(at(), name.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    const int err = errno;
    // Something other than a folder, or a link, at the name is told as ErrNotFolder.
    if (err == ENOTDIR || err == ELOOP) return ErrnoError("open", path, err, "not a folder", ErrNotFolder());
    return ErrnoError("open", path, err);
  }
  auto sub = Adopt(fd, path);
  if (!sub.ok()) return sub.error();
  // Checked as the walk checks each folder it enters.
  const struct stat& st = sub->status();
  if (Error err = UntrustedFolderError(path, path, sub->fd_, st)) return err;
  return sub;
}

Result<Folder> Folder::MakeSub(const std::string& name, mode_t mode) const {
  const std::string path = Shown(name);
  // Retried only on EINTR; unlike Sub, a name already there is an error.
  while (mkdirat(at(), name.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    return FailedAt("mkdir", path);
  }
  int fd = openat(at(), name.c_str(), kFolderFlags);
  if (fd < 0) return FailedAt("open", path);
  return Adopt(fd, path);
}

Result<std::string> Folder::MakeTempSub(std::string_view prefix) const {
  int err = 0;
  // The callback returns 0 on success or the errno; an empty name means no name was made and `err`
  // holds the last errno. The name is returned, not an open Folder.
  std::string name = MakeRandomName(prefix, "", [&](const std::string& n) {
    return mkdirat(at(), n.c_str(), 0700) == 0 ? 0 : errno;
  }, &err);
  if (name.empty()) return ErrnoError("create temporary directory in", path_, err);
  return name;
}

std::string Folder::Shown(std::string_view name) const {
  std::string out = path_;
  // Keeps the root from doubling its slash: "/" with "x" gives "/x", "/tmp" with "a" gives
  // "/tmp/a".
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

// Names the held handle through /proc; meaningful only while this Folder keeps its descriptor.
std::string Folder::FdPath() const { return "/proc/self/fd/" + std::to_string(at()); }

bool Folder::Shared() const { return OthersCanWrite(at(), st_) != OtherWriters::kNone; }

Result<base::OwnedFd> Folder::OpenLockFile(const std::string& name, bool exclusive) const {
  // O_NONBLOCK keeps a FIFO at the name from blocking the open, O_NOFOLLOW makes a link there
  // fail, and when `exclusive` O_EXCL fails on any existing name.
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd;
  do {
    fd = openat(at(), name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed("open", *this, name);
  return base::OwnedFd(fd);
}

Error Folder::Unfit(const std::string& name, const struct stat& st, Fit fit, int fd) const {
  return UnfitFor(name, st, fit, fd, geteuid());
}

// Checks run in a fixed order, first failure wins: type, owner for `fit`, names in a shared
// folder, then writers; `me` stands for this user.
Error Folder::UnfitFor(const std::string& name, const struct stat& st, Fit fit, int fd, uid_t me) const {
  const std::string shown = Shown(name);
  if (!S_ISREG(st.st_mode)) {
    return Error::WithCause("open " + shown + ": not a regular file", ErrNotRegularFile());
  }
  switch (fit) {
    case Fit::kThisUserOrRoot:
      if (st.st_uid != 0 && st.st_uid != me) {
        return PlantedError("open " + shown + ": owned by " + OwnerName(st.st_uid) + ", not by this user or root");
      }
      break;
    case Fit::kThisUser:
      if (st.st_uid != me) {
        return PlantedError("open " + shown + ": owned by " + OwnerName(st.st_uid) + ", not by this user");
      }
      break;
    case Fit::kNotPlanted:
      // kNotPlanted refuses only another user's file in a shared folder; it sets no owner rule of
      // its own.
      if (ForeignInSharedFolder(at(), st_, st.st_uid)) {
        return PlantedError("open " + shown + ": owned by " + OwnerName(st.st_uid) +
                            " in a folder that all users can write");
      }
      break;
  }
  // Applies for every Fit: a file with two names in a 01777 folder gives "the file has 2 names, in
  // a folder that all users can write".
  if (st.st_nlink > 1 && Shared()) {
    return PlantedError("open " + shown + ": the file has " + std::to_string(st.st_nlink) +
                        " names, in a folder that all users can write");
  }
  // Its ACL (where its group bits, the ACL's mask, let any entry write) is
  // read from the file itself: the one open, or the one at the name while
  // it is still the file that was judged.
  base::OwnedFd looked(-1);
  // A handle is looked up only when none was given and group may write while others may not, e.g.
  // 0664 but not 0666; it must still be the judged file by device and inode.
  if (fd < 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == S_IWGRP) {
    looked = base::OwnedFd(openat(at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (looked.get() < 0 || fstat(looked.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      return PlantedError("open " + shown + ": the file changed while it was checked");
    }
    fd = looked.get();
  }
  return WritableFileError(shown, fd, st);
}

Result<base::OwnedFd> Folder::OpenFile(const std::string& name, Fit fit, struct stat* out) const {
  return OpenFit(name, O_RDONLY, 0, fit, out, geteuid());
}

Result<base::OwnedFd> Folder::OpenOwnFile(const std::string& name, uid_t me, struct stat* out) const {
  return OpenFit(name, O_RDONLY, 0, Fit::kThisUser, out, me);
}

Result<base::OwnedFd> Folder::OpenToAppend(const std::string& name, mode_t mode, Fit fit) const {
  return OpenFit(name, O_WRONLY | O_APPEND | O_CREAT, mode, fit, nullptr, geteuid());
}

Result<base::OwnedFd> Folder::OpenFit(const std::string& name, int flags, mode_t mode, Fit fit, struct stat* out,
                                      uid_t me) const {
  const std::string path = Shown(name);
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO from being waited on and O_NOFOLLOW makes a link at the name fail
    // with ELOOP.
    fd = openat(at(), name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) {
    // A link that another user could have swapped in is told as planted; any other link gives
    // ErrLinkAtName.
    if (Error planted = SwappedLinkError(path, at(), name)) return planted;
    return ErrnoError("open", path, ELOOP, "a symbolic link, not a regular file", ErrLinkAtName());
  }
  if (fd < 0) return FailedAt("open", path);
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return FailedAt("open", path);
  // Judged on the open file's own status, so the file judged is the one returned; `owned` closes
  // it on this and every earlier failure.
  if (Error unfit = UnfitFor(name, st, fit, fd, me)) return unfit;
  if (out != nullptr) *out = st;
  return base::OwnedFd(owned.Release());
}

Result<std::string> Folder::ReadFile(const std::string& name, size_t limit, Fit fit) const {
  auto fd = OpenFile(name, fit);
  if (!fd.ok()) return fd.error();
  std::string out;
  if (int err = base::ReadAll(fd->get(), &out, limit)) return ErrnoError("read", Shown(name), err);
  // A file longer than `limit` is refused, never returned cut short.
  if (out.size() > limit) return Error::Format("read %s: file too large", Shown(name));
  return out;
}

Error Folder::MakeLink(const std::string& name, const std::string& target) const {
  int rc;
  do {
    // Retried on EINTR; the error names both the target and the link's path.
    rc = symlinkat(target.c_str(), at(), name.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    return ErrnoError("symlink " + target, Shown(name), err);
  }
  return Error();
}

Error Folder::SetMode(const std::string& name, mode_t mode) const {
  // Opened first (without following a link, without waiting), so that the
  // mode goes to the regular file looked at and nothing else.
  int fd;
  do {
    fd = openat(at(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed("chmod", *this, name);
  base::OwnedFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failed("chmod", *this, name);
  // Refused before fchmod, so a folder, device or FIFO at the name keeps its mode.
  if (!S_ISREG(st.st_mode)) return Error::Format("chmod %s: not a regular file", Shown(name));
  if (fchmod(fd, mode) != 0) return Failed("chmod", *this, name);
  return Error();
}

// Asks with the effective IDs whether this folder can be written, through the handle.
bool Folder::Writable() const { return faccessat(at(), ".", W_OK, AT_EACCESS) == 0; }

Result<std::string> Folder::ReadLink(const std::string& name) const {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(at(), name.c_str(), target.data(), target.size());
    if (n < 0) return Failed("readlink", *this, name);
    // A read that fills the buffer may be cut, so only a shorter count is final: a 256-byte target
    // fills 256, the buffer grows to 512 and the next read returns 256.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<struct stat> Folder::Stat(const std::string& name) const {
  struct stat st {};
  // A link at the name is described itself, not what it points to.
  if (fstatat(at(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed("stat", *this, name);
  return st;
}

Result<base::OwnedFd> Folder::CreateFile(const std::string& name, mode_t mode) const {
  auto file = CreateUserFile(name, mode);
  if (!file.ok()) return file;
  // Exactly `mode`, whatever the umask; a file that cannot have it does
  // not stay behind (while its name still holds the file made here).
  if (fchmod(file->get(), mode) != 0) {
    Error err = Failed("chmod", *this, name);
    (void)RemoveIfSame(name, file->get());
    return err;
  }
  return file;
}

Result<base::OwnedFd> Folder::HandDown(int lowest) const {
  // The copy is at or above `lowest` and closes on exec.
  int fd = fcntl(at(), F_DUPFD_CLOEXEC, lowest);
  if (fd < 0) return FailedAt("open", path_);
  return base::OwnedFd(fd);
}

Result<Folder> Folder::Dup() const {
  int fd = fcntl(at(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FailedAt("open", path_);
  // The copy shares nothing with this handle but the folder, its status and its path.
  return Folder(fd, st_, path_);
}

Result<base::OwnedFd> Folder::CreateUnnamedFile(std::string_view prefix, std::string_view suffix) const {
  // An unnamed file in this folder; any failure of this open takes the named route below.
  int fd = openat(at(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return base::OwnedFd(fd);
  // A file system without unnamed files: a name of its own, removed at once.
  int err = 0;
  std::string name = MakeRandomName(prefix, suffix, [&](const std::string& n) {
    fd = openat(at(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 ? 0 : errno;
  }, &err);
  if (name.empty()) return ErrnoError("create temporary file in", path_, err);
  // Unlinked at once so the open handle is all that is left of it; a failed unlink is not
  // reported.
  unlinkat(at(), name.c_str(), 0);
  return base::OwnedFd(fd);
}

Result<bool> Folder::RemoveIfSame(const std::string& name, int fd) const {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) {
    // A missing file is reported as nothing removed, not as an error.
    if (errno == ENOENT) return false;
    return Failed("remove", *this, name);
  }
  return RemoveIfSame(name, mine);
}

Result<bool> Folder::RemoveIfSame(const std::string& name, const struct stat& mine) const {
  struct stat named {};
  if (fstatat(at(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Failed("remove", *this, name);
  }
  // Only the very file, by device and inode and without following a link, is removed; a different
  // or missing one gives false.
  if (!SameFile(named, mine)) return false;
  if (unlinkat(at(), name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return Failed("remove", *this, name);
}

FolderNames Folder::Names() const { return FolderNames(at()); }

Result<std::vector<FolderName>> Folder::List(size_t limit) const {
  std::vector<FolderName> names;
  if (int err = ListFolderNames(at(), &names, limit)) return ErrnoError("read", path_, err);
  return names;
}

Error Folder::Rename(const std::string& from, const std::string& to) const { return RenameInto(from, *this, to); }

Error Folder::RenameToNew(const std::string& from, const std::string& to) const {
  // Fails with EEXIST when `to` is taken, where Rename replaces it.
  if (renameat2(at(), from.c_str(), at(), to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  const int err = errno;
  return ErrnoError("rename " + Shown(from), Shown(to), err);
}

Error Folder::RenameInto(const std::string& from, const Folder& into, const std::string& to) const {
  // Both folders are reached by their handles, so neither path is walked again.
  if (renameat(at(), from.c_str(), into.at(), to.c_str()) == 0) return Error();
  const int err = errno;
  return ErrnoError("rename " + Shown(from), into.Shown(to), err);
}

Error Folder::Remove(const std::string& name) const {
  // A missing name counts as removed; flags 0 means a folder at the name is never removed here.
  if (unlinkat(at(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Failed("remove", *this, name);
  }
  return Error();
}


Error Folder::Sync() const {
  // An O_PATH descriptor cannot be synced: the folder is opened from it.
  const int fd = openat(at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = fd < 0 || fsync(fd) != 0 ? errno : 0;
  if (fd >= 0) close(fd);
  // EINVAL from fsync means the file system cannot sync this folder, and is not an error.
  if (err == 0 || err == EINVAL) return Error();
  return ErrnoError("sync", path_, err);
}

Result<base::OwnedFd> Folder::CreateUserFile(const std::string& name, mode_t mode) const {
  int fd;
  do {
    // O_EXCL with O_NOFOLLOW fails on any name already there, a link included; the mode is cut by
    // the umask, which is why CreateFile sets it again.
    fd = openat(at(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed("open", *this, name);
  return base::OwnedFd(fd);
}

}  // namespace kelvrin::trustedfs
