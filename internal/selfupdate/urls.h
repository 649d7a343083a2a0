// URL helpers of the updater: reading an artifact's reference, resolving it
// and the release-origin comparison.
#pragma once

#include <string>
#include <string_view>

#include "internal/cliutil/url.h"

namespace kelvrin::selfupdate {

// Parses an absolute or relative URL; false when it is malformed.
bool ParseAnyURL(std::string_view text, cliutil::URLParts* out);

// Resolves `ref` against the absolute URL `base` (RFC 3986 section 5.2).
std::string ResolveURL(std::string_view base, std::string_view ref);

// Both schemes non-empty and equal ignoring case, both hosts (with port)
// equal ignoring case; false when `text` does not parse.
bool sameAutoUpdateReleaseOrigin(std::string_view text, const cliutil::URLParts& origin);

}  // namespace kelvrin::selfupdate
