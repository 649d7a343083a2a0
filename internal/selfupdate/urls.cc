/*
 * Thin wrappers over cliutil's URL parser for parsing a reference, resolving it against a base and
 * matching a URL's scheme and host to a release origin.
 */
#include "internal/selfupdate/urls.h"

#include "internal/base/strings.h"

namespace kelvrin::selfupdate {

// A space anywhere fails the parse and resets out to empty parts.
bool ParseAnyURL(std::string_view text, cliutil::URLParts* out) {
  // No white space either, escaped or not.
  if (text.find(' ') != std::string_view::npos) {
    *out = cliutil::URLParts();
    return false;
  }
  return cliutil::ParseURLReference(text, out);
}

std::string ResolveURL(std::string_view base_text, std::string_view ref_text) {
  cliutil::URLParts base, ref;
  // When either side fails to parse, the reference text comes back unchanged.
  if (!cliutil::ParseURL(base_text, &base) || !cliutil::ParseURLReference(ref_text, &ref)) {
    return std::string(ref_text);
  }
  return cliutil::FormatURL(cliutil::ResolveReference(base, ref));
}

bool sameAutoUpdateReleaseOrigin(std::string_view text, const cliutil::URLParts& origin) {
  cliutil::URLParts u;
  if (!cliutil::ParseURL(text, &u)) return false;
  if (u.scheme.empty() || origin.scheme.empty()) return false;
  return strings::EqualFold(u.scheme, origin.scheme) && strings::EqualFold(u.host, origin.host);
}

}  // namespace kelvrin::selfupdate
