// Removing what the program made under a path (its data, its cache),
// without ever following a link. The way to the path is walked as
// FollowLinks walks it (a folder or link on the way that another user can
// change is refused, nothing removed); the path itself is never followed
// (a link there is removed, not what it names); and a folder is emptied
// from its open descriptor, one name at a time (openat with O_NOFOLLOW,
// unlinkat), as rm -r does: a link inside is removed as a link, and a
// name swapped for a link meanwhile is never entered, so nothing outside
// the tree is touched.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

// What RemovePath removes at the path: a file (or link) only, or a folder
// with all it holds as well.
enum class RemoveKind { kFile, kTree };

// Removes `path` as described above. Nothing there is no error. Errors read
// as the walk's refusal (Is() ErrPlantedFile, see LinkWalkError), or
// "remove <path>: <reason>" naming the first name that could not be
// removed (the rest is removed all the same); a folder where kFile is
// asked is "remove <path>: is a directory".
Error RemovePath(const std::string& path, RemoveKind kind);

// Removes the folder `path` when it is empty (walked alike; a folder that
// holds anything, or is missing, stays without error).
Error RemoveEmptyFolder(const std::string& path);

}  // namespace kelvrin::cliutil
