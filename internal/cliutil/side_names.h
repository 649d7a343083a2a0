// The names made beside a file that is written (its temporary files, its
// lock file, the copy an interrupted write in place keeps). They stay
// within the system's limit of 255 bytes to a name: where "<name>" and what
// is added to it would pass it, "<name>" is cut at a character's start and
// followed by "~" and eight hexadecimal digits of a hash of the whole name
// (FitName).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

// `prefix`, `name` and `suffix` joined, when that and `extra` bytes added
// later fit in a name of 255 bytes; else `name` is cut to fit, at the start
// of a character, and followed by "~" and eight lower-case hexadecimal
// digits of the FNV-1a hash of the whole name.
std::string FitName(std::string_view prefix, std::string_view name, std::string_view suffix,
                    size_t extra = 0);

namespace detail {

// The folder and name of the file a write of a path replaces: the path
// itself, or, followed, the file the symbolic links at the path name.
struct WriteTarget {
  std::string path, dir, base;
  std::string prefix;  // of its temporary files; empty: ".<base>.tmp-"
  bool exists = true;  // false: nothing is there yet
  Error refused;       // a link that is not followed ("open <path>: <reason>")
};
// The target of a write of `path`; with `follow`, another user's link in a
// shared folder is refused (see FollowLinks).
WriteTarget TargetOf(const std::string& path, bool follow);
// The prefix of the target's temporary files (six letters and digits
// follow it).
std::string TempPrefix(const WriteTarget& t);
// The path of `name` in the target's folder.
std::string Beside(const WriteTarget& t, const std::string& name);

}  // namespace detail

}  // namespace kelvrin::cliutil
