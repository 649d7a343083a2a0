// `kelvrin update`: checks the release feed (the release site as fallback)
// for a newer release and installs it in place of the running executable
// after verifying it against the release checksums.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::cli {

std::unique_ptr<command::Command> newUpdateCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::cli
