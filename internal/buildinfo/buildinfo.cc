/*
 * Returns the version, revision and source hash compiled in through macros, each falling back to a
 * default when the build leaves it undefined. IsSet treats an empty value or the "unknown"
 * fallback as absent.
 */
#include "internal/buildinfo/buildinfo.h"

#ifndef KELVRIN_VERSION
#define KELVRIN_VERSION "2.0.1"
#endif
#ifndef KELVRIN_REVISION
#define KELVRIN_REVISION "unknown"
#endif
#ifndef KELVRIN_SOURCE_HASH
#define KELVRIN_SOURCE_HASH "unknown"
#endif

namespace kelvrin::buildinfo {

std::string_view Version() { return KELVRIN_VERSION; }
std::string_view Revision() { return KELVRIN_REVISION; }
std::string_view SourceHash() { return KELVRIN_SOURCE_HASH; }

// The check matches "unknown" exactly, so any other value counts as set.
bool IsSet(std::string_view value) { return !value.empty() && value != "unknown"; }

}  // namespace kelvrin::buildinfo
