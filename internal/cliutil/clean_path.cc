/*
 * Works on paths only as strings and never looks at the file system.
 */
#include "internal/cliutil/clean_path.h"

#include <vector>

namespace kelvrin::cliutil {

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs up to `i == size`, so the part after the last slash is read too; empty parts
  // such as the one in "a//b" are skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the root it is dropped ("/.." gives "/"). In a
      // relative path it is kept ("../a/.." gives "..").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += "/";
    out.append(parts[k]);
  }
  // An empty result such as the one from "a/.." becomes ".".
  return out.empty() ? "." : out;
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/x" gives "/". A trailing slash is not trimmed first, so "a/b/" gives "a/b".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string TrimTrailingSlashes(std::string_view path) {
  const size_t end = path.find_last_not_of('/');
  // A path made only of slashes gives "/", and an empty path stays empty.
  if (end == std::string_view::npos) return path.empty() ? "" : "/";
  return std::string(path.substr(0, end + 1));
}

}  // namespace kelvrin::cliutil
