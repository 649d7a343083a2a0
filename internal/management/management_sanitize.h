// Management answers are printed only after they are rebuilt from a fixed
// whitelist: identifiers and timestamps, the dry-run marker,
// `data` at any depth, and the configuration entries that the reviewed
// reference knows (each checked against its value rule). Everything else is
// dropped, so no secret the service might return reaches the output.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::management {

// The rebuilt answer as compact JSON ("{}" for an empty answer). Errors: the
// decoder's, or "invalid or ambiguous public configuration" when a known
// entry is repeated in one list or holds a value its rule refuses.
// A numeric entry past a double's range is refused with the same error,
// whose cause names the entry (never its value) and which
// Is(errManagementNumberOutOfRange()).
Result<std::string> sanitizeManagementAppResponse(std::string_view raw);
const Error& errManagementNumberOutOfRange();

// Whether the answer (an app object, or an object holding one under `data`
// and nothing else of an app beside it) is the app with this identifier.
bool managementAppMatchesTarget(std::string_view raw, std::string_view appUUID);

}  // namespace kelvrin::management
