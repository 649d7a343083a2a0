// Lexical path helpers, as for slash-separated names in archives and
// templates: nothing on disk is looked at.
#pragma once

#include <string>
#include <string_view>

namespace kelvrin::cliutil {

// The shortest path naming the same file by lexical rules: repeated and
// trailing slashes, "." elements and ".." elements that follow a name are
// removed; ".." at the start of a rooted path is dropped. "." for an empty
// result.
std::string CleanPath(std::string_view path);

// The folder part of a path: "." when it has no slash, "/" for a name in
// the root folder, else everything before the last slash.
std::string Dir(const std::string& path);

// `path` without the slashes that end it, for a folder named with one, a
// base URL or a member of an archive: "a/b//" is "a/b"; a path of slashes
// alone is "/", the root.
std::string TrimTrailingSlashes(std::string_view path);

}  // namespace kelvrin::cliutil
