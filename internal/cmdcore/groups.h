// What every command group shares: the run function of a group invoked
// without a subcommand, and boolean annotations.
#pragma once

#include <string_view>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

// The run function of every command group invoked without a subcommand:
// help for people, a machine-readable error under --json. `flags` may be null.
command::RunFunc parentNoSubcommandRunE(rootFlags* flags);

// True when a boolean annotation's value, trimmed and lower-cased, is
// "true", "1" or "yes".
bool annotationIsTrue(const command::Command& cmd, std::string_view key);

}  // namespace kelvrin::cli
