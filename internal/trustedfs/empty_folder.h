// Emptying a checked folder of every name it holds.
#pragma once

#include <string>

#include "internal/trustedfs/folder.h"

namespace kelvrin::trustedfs {

// Removes every name in `folder`, a folder with all in it and a link as
// itself (Folder::RemoveTree), through the folder as checked: nothing of
// the listing is held, however many names there are. A name removed while
// reading may make the listing skip one it has not given yet, so the
// folder is read again while a reading removed anything, a few times at
// most (a writer that keeps adding names meanwhile does not hold it up).
// The folder itself stays.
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
// Empties the folder a link at `name` leads to, as the walk follows it.
LinkedFolder EmptyLinkedFolder(const Folder& parent, const std::string& name, const std::string& path);

}  // namespace kelvrin::trustedfs
