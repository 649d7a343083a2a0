// Values fixed when a program is built: shared by all three programs.
#pragma once

#include <string_view>

namespace kelvrin::buildinfo {

// The distribution version, such as "2.0.1".
std::string_view Version();
// The source revision (40 hexadecimal digits) or "unknown".
std::string_view Revision();
// A 16-digit hexadecimal digest of the source tree, or "unknown".
std::string_view SourceHash();

// A revision or source hash that is empty or "unknown" counts as not set.
bool IsSet(std::string_view value);

}  // namespace kelvrin::buildinfo
