// What every command group shares: the run function of a group invoked
// without a subcommand.
#pragma once

#include <string_view>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {

struct rootFlags;

// The run function of every command group invoked without a subcommand:
// help for people, a machine-readable error under --json. `flags` may be null.
command::RunFunc parentNoSubcommandRunE(rootFlags* flags);

}  // namespace kelvrin::cmdcore
