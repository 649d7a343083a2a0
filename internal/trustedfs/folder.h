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
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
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
  // A file the user chose or keeps (the setup state, the feedback log):
  // only what another user could have put there is refused, which is, in a
  // folder that all users can write, another user's file or a file with a
  // second name (another user can make a name for a file of ours there, so
  // that a write through it lands in the file they chose).
  kNotPlanted,
};

struct FilePlace;
namespace detail {
struct WriteTarget;
WriteTarget TargetOf(const std::string& path, bool follow, mode_t make_folders);
}  // namespace detail

class Folder {
 public:
  // No folder (fd() is -1).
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
  // with the causes FilePlace::Find gives (file_place.h), which defines it.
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
  // A new folder `name` (never over anything there), opened: "mkdir
  // <path>: file exists" when the name is taken.
  Result<Folder> MakeSub(const std::string& name, mode_t mode) const;
  // A new folder named `prefix` and six random letters or digits, mode
  // 0700; its name.
  Result<std::string> MakeTempSub(std::string_view prefix) const;

  bool valid() const { return fd_ >= 0; }
  // A second handle of the same folder.
  Result<Folder> Dup() const;
  // The descriptor (O_PATH), the folder's status and its path as reached.
  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }
  const std::string& path() const { return path_; }
  // The path of `name` in it, as messages show it.
  std::string Shown(std::string_view name) const;
  // A path that leads to this very folder without looking up any name on
  // the way ("/proc/self/fd/N"), for a program that takes only paths.
  std::string FdPath() const;
  // True when other users can make names in it (OthersCanWrite; it is
  // then sticky).
  bool Shared() const;

  // Why a file of status `st` found in it at `name` is not fit to open by
  // `fit`; no error for a fit file. Errors read "open <path>: not a
  // regular file", and for another user's file (Is() ErrPlantedFile)
  //   "open <path>: owned by <owner>, not by this user or root"
  //   "open <path>: owned by <owner>, not by this user"
  //   "open <path>: owned by <owner> in a folder that all users can write"
  //   "open <path>: the file has N names, in a folder that all users can
  //    write"
  Error Unfit(const std::string& name, const struct stat& st, Fit fit) const;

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
  // The status of `name` itself (a link is not followed); false when it
  // cannot be had (errno tells why).
  bool Stat(const std::string& name, struct stat* st) const;

  // A new file `name` (never over anything there, never through a link),
  // open for writing with exactly `mode`. "open <path>: <reason>"; a file
  // that cannot be given `mode` is removed again: "chmod <path>: <reason>".
  Result<base::OwnedFd> CreateFile(const std::string& name, mode_t mode) const;
  // Makes `name` hold `data`, whole, as ReplaceFileAtomic writes a file
  // (atomic_file.h), in this folder: written to a temporary file beside it,
  // synced and given exactly `mode`, then renamed over it (a reader sees
  // the old or the new content; a link at the name is replaced, never
  // followed; what killed writes of it left goes first).
  Error ReplaceFile(const std::string& name, std::string_view data, mode_t mode) const;
  // A file open for reading and writing that no name in it leads to (named
  // `prefix`, six random letters or digits and `suffix` for a moment where
  // the file system has no unnamed files).
  Result<base::OwnedFd> CreateUnnamedFile(std::string_view prefix, std::string_view suffix) const;
  // Opens the lock file `name` for a lock taken on it (see file_lock.h),
  // never through a link and without waiting: made with mode 0600 (less the
  // umask) when missing, and, with `exclusive`, only made (never opened
  // where anything is there: EEXIST). 0 with the descriptor in `*out`, or
  // the errno, by which the lock tells what stands in its way.
  int OpenLockFile(const std::string& name, bool exclusive, base::OwnedFd* out) const;

  // Its names, read one at a time (see FolderNames).
  FolderNames Names() const;
  // The names it holds (see ListFolderNames): 0 or the errno.
  int List(std::vector<FolderName>* out, size_t limit = std::numeric_limits<size_t>::max()) const;
  // Renames `from` to `to`, both in it; 0 or the errno.
  int Rename(const std::string& from, const std::string& to) const;
  // Renames `from` to `to`, both in it, never over anything at `to`
  // (EEXIST then); 0 or the errno.
  int RenameToNew(const std::string& from, const std::string& to) const;
  // Renames `from` in it to `to` in `into`; 0 or the errno.
  int RenameInto(const std::string& from, const Folder& into, const std::string& to) const;
  // Removes the file (or link) `name`; nothing there is no error.
  // "remove <path>: <reason>".
  Error Remove(const std::string& name) const;
  // Removes `name` and, when it is a folder, everything in it, at any
  // depth (RemoveTreeAt, remove_tree.h, which defines it): a link is
  // removed, never followed. Nothing there is no error.
  Error RemoveTree(const std::string& name) const;
  // Syncs it, so that names made or removed in it are on disk (SyncFolder).
  int Sync() const;

  // A new file `name` as CreateFile makes it, but with `mode` less the
  // umask, as any program makes a file that the user asked for and keeps.
  Result<base::OwnedFd> CreateUserFile(const std::string& name, mode_t mode) const;

 private:
  Folder(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  // Opens `name` with `flags` (O_NOFOLLOW and O_NONBLOCK added) and keeps
  // it when fit.
  Result<base::OwnedFd> OpenFit(const std::string& name, int flags, mode_t mode, Fit fit, struct stat* st) const;
  // Takes `fd`, a folder reached as `path`: its status is read from it.
  static Result<Folder> Adopt(int fd, std::string path);
  // Takes over the folder a walk to a file ended at (which the walk checked
  // and no longer holds); `dir` names it in messages. The library's own:
  // a path's folder is had through FilePlace::Find.
  static Result<Folder> FromWalk(LinkWalk& walk, std::string dir);
  friend struct FilePlace;
  friend detail::WriteTarget detail::TargetOf(const std::string& path, bool follow, mode_t make_folders);
  int fd_ = -1;
  struct stat st_ {};
  std::string path_;
};

// Removes `name` from `folder` only while it still names the file open as
// `fd` (a file someone put there meanwhile stays); true when removed.
bool UnlinkIfSame(const Folder& folder, const std::string& name, int fd);

namespace detail {

// The folder and name of the file a write of a path replaces: the path
// itself, or, followed, the file the symbolic links at the path name.
struct WriteTarget {
  std::string path, dir, base;
  std::string prefix;  // of its temporary files; empty: not named yet
  bool exists = true;  // false: nothing is there yet
  Error refused;       // the walk's refusal ("open <path>: <reason>"), or
                       // its folder missing or not made
  Folder folder;       // the folder the walk checked; every step of the
                       // write acts relative to it (none where refused)
  int fd() const { return folder.fd(); }
};
// The target of a write of `path`, walked as FollowLinks walks it (with
// `follow`, through a link at its last part), making missing folders with
// `make_folders` (0: none).
WriteTarget TargetOf(const std::string& path, bool follow, mode_t make_folders = 0);
// The target of a write of `name` in `dir`, a folder already walked (a
// link at the name is what is written over, never followed).
Result<WriteTarget> TargetIn(const Folder& dir, const std::string& name);

}  // namespace detail

// When a file was last changed, by its status (to the nanosecond), and the
// time a file is dated with (futimens) for a point of the system clock.
std::chrono::system_clock::time_point ModifiedAt(const struct stat& st);
struct timespec TimeSpecOf(std::chrono::system_clock::time_point when);

// Is() of the refusal of a link found at a name that OpenFile was to open,
// of a name that is not there, and of what is not a regular file.
const Error& ErrLinkAtName();
const Error& ErrNoSuchFile();
const Error& ErrNotRegularFile();

// Makes a name `prefix` + six random letters or digits + `suffix` by
// `make`, which returns 0 once it made it, EEXIST where the name is taken
// (another is tried), or another errno that ends the tries. The name, or
// the last errno into `*err`. Every temporary name is made so, and
// IsTempName (side_names.h) tells one.
template <typename Make>
std::string MakeRandomName(std::string_view prefix, std::string_view suffix, Make make, int* err);
namespace detail {
// Six random letters or digits, for such a name (from the system's random
// bytes; where it gives none, from the clock and the process: the
// exclusive make still refuses a name in use).
std::string RandomLetters();
}  // namespace detail

template <typename Make>
std::string MakeRandomName(std::string_view prefix, std::string_view suffix, Make make, int* err) {
  *err = EEXIST;
  for (int attempt = 0; attempt < 100 && *err == EEXIST; attempt++) {
    std::string name(prefix);
    name += detail::RandomLetters();
    name.append(suffix);
    *err = make(name);
    if (*err == 0) return name;
  }
  return std::string();
}

// `err`, an error of an act on a path shown as `shown` ("<verb> <shown>:
// <reason>", as a Folder's errors read), told of `given` instead, and
// with `verb` for its own where one is given: for a caller whose user
// named the file otherwise (through a link, or from another folder). Its
// causes stay (Is()); an error that does not read so stays as it is.
Error Retold(const Error& err, std::string_view shown, std::string_view given, std::string_view verb = {});

}  // namespace kelvrin::trustedfs
