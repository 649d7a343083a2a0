#include "internal/cliutil/side_names.h"

#include <cstdint>

#include "internal/base/errno_text.h"
#include "internal/cliutil/path_trust.h"
#include "internal/cliutil/trusted_file.h"

namespace kelvrin::cliutil {

std::string FitName(std::string_view prefix, std::string_view name, std::string_view suffix, size_t extra) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kHashText = 9;  // "~" and eight digits
  const size_t around = prefix.size() + suffix.size() + extra;
  if (around + name.size() <= kNameMax) return std::string(prefix) + std::string(name) + std::string(suffix);
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  size_t keep = around + kHashText < kNameMax ? kNameMax - around - kHashText : 0;
  // Not in the middle of a character: continuation bytes go with it.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(8, '0');
  for (int i = 7; i >= 0; --i, hash >>= 4) digits[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return std::string(prefix) + std::string(name.substr(0, keep)) + "~" + digits + std::string(suffix);
}

namespace detail {

WriteTarget TargetOf(const std::string& path, bool follow) {
  WriteTarget t{path, ".", path, "", true, Error()};
  if (follow) {
    LinkWalk w = FollowLinks(path);
    t.path = w.path;
    t.exists = w.exists;
    // A way that another user can change, or a file there that is not a
    // regular file, is refused.
    t.refused = WriteTargetError(path, w);
  }
  t.dir = FolderOf(t.path);
  if (size_t slash = t.path.rfind('/'); slash != std::string::npos) t.base = t.path.substr(slash + 1);
  return t;
}

std::string TempPrefix(const WriteTarget& t) {
  // mkostemp then adds six letters and digits.
  return t.prefix.empty() ? FitName(".", t.base, ".tmp-", 6) : t.prefix;
}

std::string Beside(const WriteTarget& t, const std::string& name) {
  return (t.dir == "/" ? "" : t.dir) + "/" + name;
}

}  // namespace detail

}  // namespace kelvrin::cliutil
