// The one sweep of leftovers: what writes that were killed left in a
// folder, for the writer (atomic_file.h), the cache and the updater.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/fd.h"

namespace kelvrin::trustedfs {

class Folder;

// The sweep of leftovers: what writes that were killed left in a folder
// (temporary files, downloads, unpacked folders), the one sweep that every
// writer's leftovers go through.
//
// The folder's names are read first, and only once the reading has ended
// is anything removed (a removal while a folder is read may make the
// reading skip names it has not given yet). A leftover goes when it is
// this user's, of the kind asked for (a regular file, or, with `folders`,
// a folder, which goes with everything in it; a link is never one, and
// what it names is never touched), last changed at or before `changed_by`,
// and not locked: a whole-file write holds its temporary file locked
// (flock) from before the file has a name until its rename, so no sweep
// takes a file from under a write however long the write is stopped, and
// a write that works in a temporary folder holds it (HoldFolder) while it
// does. Where the file system has no locks, a file must also be
// kStaleTempAge old. What cannot be read or removed is passed over.
inline constexpr std::chrono::seconds kFreshTempAge{5};
inline constexpr std::chrono::seconds kStaleTempAge{60};

// How much of a folder one sweep reads.
struct SweepSpan {
  // No more than this many names (a sweep of a folder of many files that
  // must stay cheap, such as a cache's).
  size_t most_names = SIZE_MAX;
  // Where the last sweep stopped is kept as this extended attribute of the
  // folder (a position in its listing, as telldir gives it), the next
  // one's start; past the end of the folder it goes on from the beginning,
  // once. Where the file system keeps no extended attributes, or nullptr,
  // each sweep starts at the beginning.
  const char* position_mark = nullptr;
};

struct Leftovers {
  // Whether `name` is the name of a leftover (asked while the folder is
  // read).
  std::function<bool(std::string_view name)> named;
  // Folders rather than regular files.
  bool folders = false;
  std::chrono::system_clock::time_point changed_by{};
  SweepSpan span{};
};

// What one sweep did: the names it read and the leftovers it removed.
struct Swept {
  size_t visited = 0;
  size_t removed = 0;
};
Swept SweepLeftovers(const Folder& dir, const Leftovers& what);
// Locks the folder `name` of `dir` (never through a link) for a write that
// works in it under a leftover's name (a copy made there, a folder being
// removed), as FileLock::Hold locks an open file: no sweep takes it while
// the descriptor is open, whatever name it is given meanwhile. Nothing is
// held where it cannot be opened or the file system has no locks (its age
// alone then tells).
base::OwnedFd HoldFolder(const Folder& dir, const std::string& name);

}  // namespace kelvrin::trustedfs
