// The one checked folder. A Folder is made only by the trusted walk (see
// path_trust.h): every folder and link on the way, and the folder itself,
// this user's or root's, none writable by other users unless sticky (see
// OthersCanWrite in path_trust.h). It is then held open, and every file
// act of the program happens relative to it (openat, mkdirat, unlinkat,
// renameat), never through the path again:
// what is read, written, made, listed or removed there is in the folder
// that was checked, whatever is renamed on the way to it meanwhile. A
// subfolder is entered the same way (never through a link) and checked as
// the walk checks.
//
// A file found in a folder is opened only when it is fit (Unfit): a
// regular file, opened without following a link and without waiting (a
// FIFO or a device never holds the open up), whose owner the rule asked
// for allows, checked on the open descriptor so that what is read is what
// was checked.
//
// Every act that can fail returns an Error (or a Result) that reads
// "<verb> <path>: <reason>" with the path of the name acted on, as
// errors.h describes: one that a system call ended carries its errno
// (ErrnoOf: EEXIST for a name taken, ENOENT, also Is() ErrNoSuchFile, for
// one missing, EACCES, ELOOP, ...), and the refusals have names of their
// own (ErrPlantedFile, ErrLinkAtName, ErrNotRegularFile). Only questions
// (Writable, Shared) answer with a bool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/folder_names.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::trustedfs {

// Who a file found in a folder must belong to before it is opened. Every
// rule refuses what is not a regular file.
enum class Fit {
  // What the program trusts for where credentials go or what it runs (the
  // configuration, the profiles, the updater's state and launchers): a
  // file of this user or root, the only ones who can write where the walk
  // let the program go.
  kThisUserOrRoot,
  // What only this program writes for this user (the response cache): a
  // file of anyone else, root included, was not written by it, so it is
  // not an answer.
  kThisUser,
  // A file the user chose or keeps (the setup state, the feedback log, the
  // database): only what another user could have put there is refused
  // beyond what every rule refuses, which is, in a folder that all users
  // can write, another user's file.
  kNotPlanted,
};

struct FilePlace;
namespace detail {
struct FolderAccess;
struct WriteTarget;
WriteTarget TargetOf(const std::string& path, bool follow, mode_t make_folders);
}  // namespace detail

class Folder {
 public:
  // No folder (valid() is false).
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Walks `dir` (its links followed) and opens the folder it leads to,
  // which must itself be this user's or root's and not writable by other
  // users unless sticky (WalkToFolder). With `create_mode` not 0, a missing
  // folder is made with that mode from the folder before it, which the
  // walk holds checked, and the walk goes on through what was made: a
  // folder or link that another user put at that name meanwhile is
  // refused, never entered. Errors read as LinkWalkError's, or
  //   "open <dir>: no such file or directory"
  //   "open <dir>: not a folder"
  //   "open <dir>: not a directory" (a name on the way)
  //   "open <dir>: permission denied" (it cannot be searched)
  //   "mkdir <folder>: <reason>"
  //   "open <dir>: the folder changed while it was opened"
  // with the causes FilePlace::Find gives (file_place.h).
  static Result<Folder> Open(const std::string& dir, mode_t create_mode = 0);

  // The folder `name` in it, never through a link, and checked as the walk
  // checks a folder; made first (with `create_mode`) when missing and
  // `create_mode` is not 0. Errors read "open <path>: <reason>",
  // "mkdir <path>: <reason>", "open <path>: not a folder",
  //   "open <path>: the folder <path> is owned by <owner>, not by this
  //    user or root"
  //   "open <path>: the folder <path> (owned by <owner>) can be written by
  //    all users and is not sticky"
  // (or by its group, or through its ACL, as LinkWalkError words it)
  Result<Folder> Sub(const std::string& name, mode_t create_mode = 0) const;
  // The folder that the symbolic link `name` in it leads to, opened once
  // through this folder (the link followed by the open itself) and held
  // only when it is what the walk of the link would enter: the link is
  // this user's or root's, the folder is checked as the walk checks a
  // folder, and the walk of the way to it (`shown`, the link's path)
  // reaches that very folder. `link` is the status of `name` as the
  // caller just found it (Stat), so that the name is not looked at twice:
  // one that is not a link's is refused. `shown` names it in messages.
  // Errors read "open <shown>: not a symbolic link", "open <shown>:
  // <reason>" (the open's, ENOTDIR where it leads to no folder), the
  // walk's refusal, or
  //   "open <shown>: the folder changed while it was opened"
  Result<Folder> Linked(const std::string& name, const struct stat& link, const std::string& shown) const;
  // A new folder `name` (never over anything there), opened: "mkdir
  // <path>: file exists" when the name is taken.
  Result<Folder> MakeSub(const std::string& name, mode_t mode) const;
  // A new folder named `prefix` and six random letters or digits, mode
  // 0700; its name. "create temporary directory in <path>: <reason>".
  Result<std::string> MakeTempSub(std::string_view prefix) const;

  // Takes over `fd`, a folder that a process of ours checked as Open
  // does and handed down to this one (its descriptor inherited), reached
  // as `path` (for messages only: no name is looked up). Its status is
  // read from the descriptor: "open <path>: <reason>", "open <path>: not a
  // folder".
  static Result<Folder> Inherited(int fd, std::string path);

  bool valid() const { return fd_ >= 0; }
  // A second handle of the same folder.
  Result<Folder> Dup() const;
  // The folder's status and its path as reached.
  const struct stat& status() const { return st_; }
  const std::string& path() const { return path_; }
  // The path of `name` in it, as messages show it.
  std::string Shown(std::string_view name) const;
  // A path that leads to this very folder without looking up any name on
  // the way ("/proc/self/fd/N"), for a program that takes only paths.
  std::string FdPath() const;
  // A descriptor of this very folder, numbered `lowest` or above and closed
  // on exec, for a process of ours that takes it over as it is handed down
  // (Inherited). "open <path>: <reason>".
  Result<base::OwnedFd> HandDown(int lowest) const;
  // True when other users can make names in it (OthersCanWrite; it is
  // then sticky).
  bool Shared() const;

  // Why a file of status `st` found in it at `name` (open as `fd`, where
  // the caller holds it open) is not fit to open by `fit`; no error for a
  // fit file. This is the one rule for a file: every rule refuses what is
  // not a regular file, a file with other names where other users can make
  // names in the folder (another user may have made that name, for a file
  // they chose), and a file that other users can write (what it holds is
  // then theirs as much as its owner's); each adds who must own it.
  // Errors read "open <path>: not a regular file", and for what another
  // user may have planted (Is() ErrPlantedFile)
  //   "open <path>: owned by <owner>, not by this user or root"
  //   "open <path>: owned by <owner>, not by this user"
  //   "open <path>: owned by <owner> in a folder that all users can write"
  //   "open <path>: the file has N names, in a folder that all users can
  //    write"
  //   the refusal of a file that others can write (WritableFileError,
  //    path_trust.h: "...; take that write away: chmod go-w <path>")
  // Without `fd`, the file at `name` is looked at again (never through a
  // link) for what its status does not show (its ACL): one that is no
  // longer the file of `st` is refused, "open <path>: the file changed
  // while it was checked" (planted).
  Error Unfit(const std::string& name, const struct stat& st, Fit fit, int fd = -1) const;
  // Opens `name` as OpenFile(name, Fit::kThisUser, st) does, for a caller
  // that judges many files in one go (a sweep) and asked who this user is
  // (geteuid) once: `me`.
  Result<base::OwnedFd> OpenOwnFile(const std::string& name, uid_t me, struct stat* st) const;

  // Opens `name` for reading (never through a link, without waiting) when
  // the open descriptor shows a fit file; its status into `*st` where
  // given. A link at the name reads "open <path>: a symbolic link, not a
  // regular file" (Is() ErrLinkAtName; planted where another user's).
  Result<base::OwnedFd> OpenFile(const std::string& name, Fit fit, struct stat* st = nullptr) const;
  // Opens `name` for appending (made with `mode` when missing; never
  // through a link, without waiting) when the open descriptor shows a fit
  // file. Errors as OpenFile's.
  Result<base::OwnedFd> OpenToAppend(const std::string& name, mode_t mode, Fit fit) const;
  // Reads the whole of `name`, opened as OpenFile opens it; more than
  // `limit` bytes fail: "read <path>: file too large".
  Result<std::string> ReadFile(const std::string& name, size_t limit, Fit fit) const;
  // Makes the symbolic link `name` to `target` (never over anything
  // there). "symlink <target> <path>: <reason>".
  Error MakeLink(const std::string& name, const std::string& target) const;
  // Gives the regular file `name` (never through a link) exactly `mode`.
  // "chmod <path>: <reason>" ("not a regular file" for anything else).
  Error SetMode(const std::string& name, mode_t mode) const;
  // True when this user may make and remove names in it.
  bool Writable() const;
  // Where the link `name` points. "readlink <path>: <reason>".
  Result<std::string> ReadLink(const std::string& name) const;
  // The status of `name` itself (a link is not followed). "stat <path>:
  // <reason>".
  Result<struct stat> Stat(const std::string& name) const;

  // A new file `name` (never over anything there, never through a link),
  // open for writing with exactly `mode`. "open <path>: <reason>"; a file
  // that cannot be given `mode` is removed again: "chmod <path>: <reason>".
  Result<base::OwnedFd> CreateFile(const std::string& name, mode_t mode) const;
  // A file open for reading and writing that no name in it leads to (named
  // `prefix`, six random letters or digits and `suffix` for a moment where
  // the file system has no unnamed files). "create temporary file in
  // <path>: <reason>".
  Result<base::OwnedFd> CreateUnnamedFile(std::string_view prefix, std::string_view suffix) const;
  // Opens the lock file `name` for a lock taken on it (see file_lock.h),
  // never through a link and without waiting: made with mode 0600 (less the
  // umask) when missing, and, with `exclusive`, only made (never opened
  // where anything is there: ErrnoOf EEXIST). "open <path>: <reason>"; the
  // lock tells what stands in its way by the errno.
  Result<base::OwnedFd> OpenLockFile(const std::string& name, bool exclusive) const;

  // Its names, read one at a time (see FolderNames).
  FolderNames Names() const;
  // The names it holds, no more than `limit` of them (see
  // ListFolderNames). "read <path>: <reason>".
  Result<std::vector<FolderName>> List(size_t limit = std::numeric_limits<size_t>::max()) const;
  // Renames `from` to `to`, both in it. "rename <from path> <to path>:
  // <reason>".
  Error Rename(const std::string& from, const std::string& to) const;
  // Renames `from` to `to`, both in it, never over anything at `to`
  // (ErrnoOf EEXIST then). Errors as Rename's.
  Error RenameToNew(const std::string& from, const std::string& to) const;
  // Renames `from` in it to `to` in `into`. Errors as Rename's, `to` shown
  // in `into`.
  Error RenameInto(const std::string& from, const Folder& into, const std::string& to) const;
  // Removes the file (or link) `name`; nothing there is no error.
  // "remove <path>: <reason>".
  Error Remove(const std::string& name) const;
  // Removes `name` only while it still names the file open as `fd` (a
  // file someone put there meanwhile stays): true when it removed it,
  // false when the name holds another file or nothing. "remove <path>:
  // <reason>".
  Result<bool> RemoveIfSame(const std::string& name, int fd) const;
  // The same for the file whose status (read from its open descriptor) is
  // `mine`.
  Result<bool> RemoveIfSame(const std::string& name, const struct stat& mine) const;
  // Syncs it, so that names made or removed in it are on disk (a file
  // system that cannot sync a folder counts as done). "sync <path>:
  // <reason>".
  Error Sync() const;

  // A new file `name` as CreateFile makes it, but with `mode` less the
  // umask, as any program makes a file that the user asked for and keeps.
  Result<base::OwnedFd> CreateUserFile(const std::string& name, mode_t mode) const;

 private:
  Folder(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  // Opens `name` with `flags` (O_NOFOLLOW and O_NONBLOCK added) and keeps
  // it when fit.
  Result<base::OwnedFd> OpenFit(const std::string& name, int flags, mode_t mode, Fit fit, struct stat* st,
                                uid_t me) const;
  // Unfit, this user being `me`.
  Error UnfitFor(const std::string& name, const struct stat& st, Fit fit, int fd, uid_t me) const;
  // Takes `fd`, a folder reached as `path`: its status is read from it.
  static Result<Folder> Adopt(int fd, std::string path);
  // Takes over the folder a walk to a file ended at (which the walk checked
  // and no longer holds); `dir` names it in messages. The library's own:
  // a path's folder is had through FilePlace::Find.
  static Result<Folder> FromWalk(LinkWalk& walk, std::string dir);
  friend struct FilePlace;
  friend detail::WriteTarget detail::TargetOf(const std::string& path, bool follow, mode_t make_folders);
  // The raw descriptor (O_PATH; -1 for no folder): the file library's own
  // (folder_access.h).
  friend struct detail::FolderAccess;
  int fd() const { return fd_; }
  // The descriptor every act goes through: a folder is used only while it
  // holds one (a moved-from or empty folder is never acted through).
  int at() const {
    assert(fd_ >= 0);
    return fd_;
  }
  int fd_ = -1;
  struct stat st_ {};
  std::string path_;
};

}  // namespace kelvrin::trustedfs
