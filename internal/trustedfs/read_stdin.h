// Reading what the user pipes into a program.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace kelvrin::trustedfs {

// Standard input up to its end, or only its first `limit` bytes when
// `limit` is not 0 (the rest is left unread). A failure reads
// "read /dev/stdin: <reason>".
Result<std::string> ReadStdin(size_t limit = 0);

}  // namespace kelvrin::trustedfs
