// What the tests of files (this package's and others') ask of the file
// library that the programs never ask: where a lock file goes, and whether
// a walk's refusal is of a part that another user can change.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/trustedfs/path_trust.h"

namespace kelvrin::trustedfs::testing {

// The lock file LockFile takes for `path` (the error is the walk's refusal,
// or FitName's).
Result<std::string> LockFilePath(const std::string& path);

// True when the walk `w` was refused for a part another user can change.
bool IsPlanted(const LinkWalk& w);

}  // namespace kelvrin::trustedfs::testing
