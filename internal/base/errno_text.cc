/*
 * Lower-cases only the first letter of strerror's text, so "Permission denied" becomes "permission
 * denied".
 */
#include "internal/base/errno_text.h"

#include <cctype>
#include <cstring>

namespace kelvrin::base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace kelvrin::base
