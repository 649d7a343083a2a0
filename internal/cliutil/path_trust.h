// Paths that only this user and root can change. Where a path leads is
// decided by every folder on the way and every symbolic link followed: a
// folder's owner can rename, remove and make names in it, a link's owner
// chose its target, and a folder that all users can write lets anyone
// make names in it unless it is sticky (then a name is renamed or removed
// only by its owner or the folder's). A path the program trusts with
// secrets, or writes them through, is therefore followed only while every
// folder on the way (of the path as written, of the working folder for a
// relative path, and of each link's target as it is followed) and every
// link is this user's or root's, and no such folder is writable by all
// without being sticky. A folder writable by its group is its owner's
// choice to share with that group and passes. The rule is held by the
// program itself, whatever the system's protected_symlinks setting.
//
// The walk is made one name at a time from an open descriptor of the
// folder before (openat, never following a link by name, and fstat of what
// was opened), so what is checked is what is followed; it ends with the
// folder that holds the file open, for an open of the file relative to it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

// Where a path leads, and whether the way there is trusted.
struct LinkWalk {
  LinkWalk() = default;
  LinkWalk(LinkWalk&& other) noexcept;
  LinkWalk& operator=(LinkWalk&& other) noexcept;
  LinkWalk(const LinkWalk&) = delete;
  LinkWalk& operator=(const LinkWalk&) = delete;
  ~LinkWalk();

  // The file the links at the last part of the path name, as the link's
  // folder joined with its target (which need not exist); the path itself
  // when its last part is not a followed link.
  std::string path;
  // False when nothing is at `path` (or a folder on the way is missing).
  bool exists = true;
  // Why the walk was not finished: 0, ELOOP (more than 40 links) or EACCES
  // (`part` is not trusted, as `kind` says).
  int refused = 0;
  enum class Untrusted {
    kNone,
    kLink,        // a link of another user
    kFolder,      // a folder of another user
    kOpenFolder,  // a folder that all users can write, not sticky
  } kind = Untrusted::kNone;
  // The untrusted part, as the walk reached it (the folders before it
  // joined with its name; "." for the working folder), and its owner.
  std::string part;
  uid_t part_owner = 0;
  // When the walk reached the last part: the folder that holds it, open
  // (O_PATH; -1 otherwise), its name there and its own status (a link
  // that was not followed is itself).
  int folder = -1;
  std::string name;
  bool reached = false;
  struct stat last {};
};

// Walks `path` as described above, following the links on the way and,
// with `follow_last`, those at its last part. A walk that fails for
// another reason (a folder that cannot be searched, a name that is not a
// folder) stops there, unrefused: an open of the path then fails with the
// reason.
LinkWalk FollowLinks(const std::string& path, bool follow_last = true);

// The refusal of a walk (no error when it was not refused). For a part
// that is not trusted (Is() ErrPlantedFile) it reads
//   "open <path>: a link owned by <owner>, not by this user or root"
//     (the last part of the path itself)
//   "open <path>: the link <part> is owned by <owner>, not by this user or
//    root"
//   "open <path>: the folder <part> is owned by <owner>, not by this user
//    or root"
//   "open <path>: the folder <part> (owned by <owner>) can be written by
//    all users and is not sticky"
// and for a loop "open <path>: too many levels of symbolic links".
Error LinkWalkError(const std::string& path, const LinkWalk& w);

// What a write of `path` through its links is refused for: the refusal of
// its walk, or a file there that is not a regular file (nothing is written
// through a link to a device, a FIFO, a socket or a folder, nor over one):
//   "write <path>: a link to <target>, which is a character device, not a
//    regular file"
//   "write <path>: a FIFO, not a regular file"
// Nothing there yet passes.
Error WriteTargetError(const std::string& path, const LinkWalk& w);

// The same for `path` itself, walked afresh: called before anything is
// made for a write (its folder, its lock, its temporary file). Without
// `follow_last` a link at the last part is what is written over (it is
// replaced, never followed): only the way to it is checked.
Error CheckWritePath(const std::string& path, bool follow_last = true);

}  // namespace kelvrin::cliutil
