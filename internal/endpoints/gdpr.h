// The `gdpr` command group: a user's privacy data requests and the export
// files they produce.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newGdprCmd(rootFlags& flags);

std::unique_ptr<command::Command> newGdprCreateRequestCmd(rootFlags& flags);
std::unique_ptr<command::Command> newGdprDeleteRequestCmd(rootFlags& flags);
std::unique_ptr<command::Command> newGdprListRequestsCmd(rootFlags& flags);

}  // namespace kelvrin::cli
