// Removing what the program made (its data, its cache, an installation's
// trees), without ever following a link, at any depth. RemoveTreeAt is the
// one tree removal: it works from a checked folder, one name at a time
// (openat with O_NOFOLLOW, unlinkat), as rm -r does, so a link inside is
// removed as a link and a name swapped for a link meanwhile is never
// entered. It holds no descriptor per level and does not recurse: it goes
// down into one folder at a time and back up through "..", checking that
// the folder it climbs into is the one it came down from, so it never
// climbs out of the tree: a folder moved or replaced under it meanwhile
// stops the removal there. Below that check it works as rm -r does: the
// names of a folder are read when the removal enters it and removed
// through the folder held open, so a folder of the tree moved away (even
// out of the tree) while the removal is in it still loses, where it now
// is, the names read before the move and all that the folders among them
// hold; the removal stops when it climbs back out of it. RemovePath walks
// to a path first as FollowLinks walks it (a folder or link on the way
// that another user can change is refused, nothing removed) and never
// follows the path itself (a link there is removed, not what it names).
// A folder that stays is emptied a bounded batch of names at a time: each
// batch is read before any name of it goes with all it holds
// (RemoveEveryName).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/trustedfs/folder.h"

namespace kelvrin::trustedfs {

// Removes `name` in `dir` and, when it is a folder, everything in it;
// `shown` is its path in messages. Nothing there is no error. A name that cannot be
// removed does not stop the rest: the error reads
// "remove <path>: <reason>", naming the first. A folder of the tree found
// moved or replaced while the removal was in it ends the removal at once,
// as "remove <path>: moved or replaced during the removal" (what is left
// stays).
Error RemoveTreeAt(const Folder& dir, const std::string& name, const std::string& shown);
// The same, `name` shown in `dir`.
Error RemoveTree(const Folder& dir, const std::string& name);

// What RemovePath removes at the path: a file (or link) only, or a folder
// with all it holds as well.
enum class RemoveKind { kFile, kTree };

// Removes `path` as described above. Nothing there is no error. Errors read
// as the walk's refusal (Is() ErrPlantedFile, see LinkWalkError), or as
// RemoveTreeAt's; a folder where kFile is asked is
// "remove <path>: is a directory".
Error RemovePath(const std::string& path, RemoveKind kind);

// Removes the folder `path` when it is empty (walked alike; a folder that
// holds anything, or is missing, stays without error).
Error RemoveEmptyFolder(const std::string& path);

// Removes the folder `name` in `folder` when it is empty: one that holds
// anything, anything else than a folder (a link is not followed) or
// nothing at the name stays, without error. "remove <path>: <reason>".
Error RemoveEmptyIn(const Folder& folder, const std::string& name);

// How many of a folder's names RemoveEveryName reads before it removes
// them: it holds no more of them at once (some 320 KB where every name is
// as long as a name can be), beside the names it could not remove.
inline constexpr size_t kNamesRemovedAtOnce = 1024;

// Removes every name in `folder`, a folder with all in it and a link as
// itself (RemoveTree), through the folder as checked. Its names are read
// a batch (kNamesRemovedAtOnce) at a time, and only then removed; the
// listing is read whole again until a reading removes nothing (a removal
// while the folder is read may make the reading skip names it has not
// given yet). A name that cannot be removed is tried once and passed over
// in the readings after, so the work grows with the names, not with the
// names times those that failed; what a writer adds meanwhile may stay.
// The folder itself stays. Nothing is told of a failure: a name that
// stays is the caller's to see.
void RemoveEveryName(const Folder& folder);

// What is at `name` in `parent` (reached as `path`), for a caller that
// keeps a folder there, possibly through a link of the user's own.
enum class LinkedFolder {
  kNotALink,     // not a link (or nothing there): nothing was done
  kEmptied,      // a link the walk follows (this user's or root's) to a
                 // folder: every name in that folder was removed, the
                 // link and the folder stay
  kNotFollowed,  // a link that leads to no folder the walk enters
};
// Empties the folder a link at `name` leads to, as the walk follows it:
// opened once through `parent` (Folder::Linked; `path` names the link) and
// emptied through that handle.
LinkedFolder EmptyLinkedFolder(const Folder& parent, const std::string& name, const std::string& path);

namespace detail {
// For tests that race a removal: called with the path of each folder of
// the tree a removal has entered, before it reads the folder's names. An
// empty function (the program's) calls nothing.
void SetEnteredFolderHook(std::function<void(const std::string& folder)> hook);
// For tests of RemoveEveryName: called with each batch of names it has
// read, before it removes any of them. Empty in the program.
void SetNamesReadHook(std::function<void(const std::vector<FolderName>& names)> hook);
}  // namespace detail

}  // namespace kelvrin::trustedfs
