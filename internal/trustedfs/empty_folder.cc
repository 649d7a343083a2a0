/*
 * Removes every name a checked folder holds, reading it afresh while a pass still removed
 * something, and empties a linked folder only after the name in its parent is seen to be a link
 * and its path opens as a folder.
 */
#include "internal/trustedfs/empty_folder.h"

#include <sys/stat.h>

#include "internal/trustedfs/folder_names.h"

namespace kelvrin::trustedfs {

namespace {

// How many times emptying a folder reads it at most.
constexpr int kEmptyPasses = 4;

}  // namespace

void RemoveEveryName(const Folder& folder) {
  for (int pass = 0; pass < kEmptyPasses; ++pass) {
    FolderNames names = folder.Names();
    FolderName n;
    bool removed = false;
    while (names.Next(&n)) removed = !folder.RemoveTree(n.name) || removed;
    // A pass where every removal failed ends the loop too, so failures do not spend all four
    // readings.
    if (!removed) break;
  }
}

LinkedFolder EmptyLinkedFolder(const Folder& parent, const std::string& name, const std::string& path) {
  auto st = parent.Stat(name);
  if (!st.ok() || !S_ISLNK(st->st_mode)) return LinkedFolder::kNotALink;
  auto linked = Folder::Open(path);
  if (!linked.ok()) return LinkedFolder::kNotFollowed;
  RemoveEveryName(*linked);
  return LinkedFolder::kEmptied;
}

}  // namespace kelvrin::trustedfs
