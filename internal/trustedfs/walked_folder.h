// A folder reached by a trusted walk (see path_trust.h) and held open, so
// that what is later made, read or removed in it happens in the folder that
// was checked, whatever is renamed on the way to it meanwhile: every act is
// relative to its descriptor (openat, mkdirat, unlinkat), never the path
// again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace kelvrin::trustedfs {

class WalkedFolder {
 public:
  ~WalkedFolder();
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;

  // Walks `dir` (its links followed) and opens the folder it leads to,
  // which must itself be this user's or root's and not writable by all
  // unless sticky (WalkToFolder). With `create_mode` not 0, a missing
  // folder is made with that mode from the folder before it, which the
  // walk holds checked, and the walk goes on through what was made: a
  // folder or link that another user put at that name meanwhile is
  // refused, never entered. The folder held is the one the walk checked.
  // Errors read as LinkWalkError's, or
  //   "open <dir>: no such file or directory"
  //   "open <dir>: not a folder"
  //   "open <dir>: a folder on the way cannot be searched"
  //   "mkdir <folder>: <reason>"
  //   "open <dir>: the folder changed while it was opened"
  static Result<std::unique_ptr<WalkedFolder>> Open(const std::string& dir, mode_t create_mode = 0);

  // Takes over `fd`, a folder that a walk entered (LinkWalk::folder), which
  // is thus already checked; `dir` names it in messages.
  static Result<std::unique_ptr<WalkedFolder>> Adopt(int fd, std::string dir);

  // The descriptor (O_PATH), the folder's status and its path as given.
  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }
  const std::string& path() const { return path_; }
  // A path that leads to this very folder without looking up any name on
  // the way ("/proc/self/fd/N"), for a program that takes only paths.
  std::string FdPath() const;
  // The path of `name` in it, as messages show it.
  std::string Shown(const std::string& name) const;

  // True when all users can make names in it (it is then sticky).
  bool Shared() const;
  // Why a file of status `st` found in it at `name` is not one to open for
  // this user: not a regular file, or in a shared folder another user's
  // file, or one with more names than this one (another user can make a
  // name for a file of ours in a shared folder, so that a write through it
  // lands in the file they chose). No error for a file fit to use.
  Error Unfit(const std::string& name, const struct stat& st) const;

 private:
  WalkedFolder(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  int fd_;
  struct stat st_;
  std::string path_;
};

}  // namespace kelvrin::trustedfs
