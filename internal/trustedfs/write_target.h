// What the library's writers (atomic_file.h, in_place_write.h, file_lock.h)
// share: the file a write is of, found by the trusted walk and held as the
// folder it checked, the names made beside it, and why a name could not be
// made there.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::trustedfs {

// Why a name could not be made in `folder`, the open or mkdir having
// failed with `err`. Where the folder is the cause, that, with what to do:
//   "the folder <dir> (owned by <owner>, mode 0555) cannot be written by
//    this user; let this user write in it, or keep the file in a folder
//    this user can write"
//   "the folder <dir> is on a read-only file system; keep the file in a
//    folder that can be written"
// else the errno's own text ("permission denied" where something else,
// such as a security module, refused it).
std::string MakeInFolderReason(const Folder& folder, int err);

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
                       // write acts relative to it (none where refused;
                       // its descriptor: FdOf, folder_access.h)
};
// The target of a write of `path`, walked as FollowLinks walks it (with
// `follow`, through a link at its last part), making missing folders with
// `make_folders` (0: none).
WriteTarget TargetOf(const std::string& path, bool follow, mode_t make_folders = 0);
// The target of a write of `name` in `dir`, a folder already walked (a
// link at the name is what is written over, never followed).
Result<WriteTarget> TargetIn(const Folder& dir, const std::string& name);

// Gives the target the prefix of its temporary files (six letters and
// digits follow it), ".<base>.tmp-" as FitName shortens it (TempPrefixOf,
// side_names.h), where it has none yet; the error is FitName's.
Error NameTemps(WriteTarget& t);
// The path of `name` in the target's folder.
std::string Beside(const WriteTarget& t, const std::string& name);

}  // namespace detail

}  // namespace kelvrin::trustedfs
