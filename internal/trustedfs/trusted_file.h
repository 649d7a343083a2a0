// Files that another user of the machine may have planted. A folder that is
// sticky and writable by all (such as /tmp) lets every user make names in
// it, so a name there may be another user's link or file. The rules here
// are held by the program itself whatever the system's settings: the way
// to such a file is walked as path_trust.h describes (no folder or link on
// it that another user can change), another user's file in a shared folder
// is not opened (as protected_regular would), and what kelvrin reads and
// trusts for where to send credentials (the configuration, the profiles)
// is read only from a regular file of this user or root that no other user
// can write and that has no second name where others can make names (the
// one fit rule for a file, Folder::Unfit).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>

#include "internal/base/error.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::trustedfs {

// Why ReadTrustedFile read nothing.
enum class TrustedReadFailure {
  kNone,
  kMissing,     // nothing at the path (or a link to nothing)
  kUnreadable,  // the open or the read failed (permission denied, say)
  kNotRegular,  // a folder, FIFO, device or socket
  kUntrusted,   // another user's file, or a folder or link on the way
                // that another user can change
  kUnnamed,     // an open descriptor (/dev/fd/N) of a pipe or a socket:
                // what the user gave is not a file ("open <path>: a pipe,
                // not a regular file")
};
// Reads a file whose content the program trusts. The path is walked as
// FollowLinks walks it (a folder or link on the way that only this user
// and root can change), and the file is opened in the folder the walk
// ended at (FilePlace::Find, file_place.h, with its causes kept), without waiting (a FIFO with no writer or a device never holds
// the open up); it is read only when its open descriptor shows a regular
// file that this user or root owns, so that what is read is what was
// checked, whatever is renamed in between. More than `limit` bytes fail as
// unreadable. The errors read
//   "open <path>: <reason>" / "read <path>: <reason>"
//   "open <path>: not a regular file"
//   "open <path>: owned by <owner>, not by this user or root"
//   "open <path>: the file has N names, in a folder that all users can
//    write"
//   "open <path>: the file (owned by <owner>) can be written by ...; take
//    that write away: chmod go-w <path>" (WritableFileError)
//   the refusals of a walk (LinkWalkError)
// with `path` as given; `failure`, when given, receives the kind (every
// refusal is kUntrusted).
Result<std::string> ReadTrustedFile(const std::string& path, TrustedReadFailure* failure = nullptr,
                                    size_t limit = std::numeric_limits<size_t>::max());

// Refuses a file that a program would open at `path` for reading and
// writing (a database, with the files its engine keeps beside it, named
// `path` and each of `suffixes`) where another user may have planted it:
// a path whose walk is refused (see FollowLinks) is not followed, and
// another user's file in a shared folder is not opened (the rule of
// protected_regular), nor is what is not a regular file. A file that does
// not exist yet passes. On success, the path to open: `path`, or the file
// its links name. Errors read
//   "open <path>: owned by <owner> in a folder that all users can write"
//   "open <path>: a link to <target>, which is a FIFO, not a regular file"
//   the refusals of a walk (LinkWalkError)
// (for a file beside it, the error names that file).
Result<std::string> CheckSharedFolderFile(const std::string& path,
                                          std::initializer_list<const char*> suffixes = {});

}  // namespace kelvrin::trustedfs
